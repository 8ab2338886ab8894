#pragma once
// Address discovery: each relay's discovery port tells the address and port it saw a request
// come from. The requests leave from the sockets QUIC uses, so what comes back is the mapping a
// NAT gave those sockets. UDP may lose any request: each is sent up to three times.
//
// Invariants: only an answer to a request of the current round, from the address it went to and
// on the socket it left from, counts; a new round forgets what the last one found; once closed
// (the sockets are gone) no round starts. Lives on the endpoint's strand, except the addresses
// found, which any thread may read.

#include <asio/any_io_executor.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "base/src/mutex.hpp"
#include "p2p/src/endpoint.hpp"
#include "p2p/src/quic/udp.hpp"
#include "p2p/src/relay/discovery.hpp"

namespace zodazador::p2p::quic {

class SendQueue;

class AddressDiscovery {
 public:
  // `config`, `sender` and `bound` (the sockets' addresses) belong to the owner.
  AddressDiscovery(asio::strand<asio::any_io_executor> strand, const EndpointConfig& config,
                   SendQueue& sender, const std::vector<asio::ip::udp::endpoint>& bound)
      : strand_(strand), config_(config), sender_(sender), bound_(bound), timer_(strand) {}

  // Asks every relay's discovery port, from each socket, which address it sees; a new round
  // forgets what the last one found. `owner` keeps the sockets and this alive while it runs.
  void start(std::shared_ptr<void> owner);
  // Ends the current round; `for_good` when the sockets close, and no round starts again.
  void stop(bool for_good = false);
  // Whether `d`, which came in on socket `index`, answered one of this round's requests (then it
  // is taken, and no QUIC packet).
  bool take_answer(size_t index, const Datagram& d);
  // Our addresses as the relays saw them, each once; any thread.
  std::vector<asio::ip::udp::endpoint> discovered() const;

 private:
  struct Probe {
    relay::TxId txid{};
    size_t socket = 0;
    asio::ip::udp::endpoint to;
  };
  static asio::awaitable<void> run(AddressDiscovery& d, std::shared_ptr<void> owner,
                                   uint64_t round);
  bool current(uint64_t round) const { return !closed_ && round == round_; }
  void send_requests(const std::vector<asio::ip::udp::endpoint>& targets);

  asio::strand<asio::any_io_executor> strand_;
  const EndpointConfig& config_;
  SendQueue& sender_;
  const std::vector<asio::ip::udp::endpoint>& bound_;

  // ---- strand
  asio::steady_timer timer_;
  bool closed_ = false;
  uint64_t round_ = 0;         // a newer round ends the older one
  std::vector<Probe> probes_;  // the requests of the current round still unanswered
  std::vector<std::pair<size_t, asio::ip::udp::endpoint>> answered_;  // this round's

  // ---- mu_
  mutable Mutex mu_;
  std::vector<asio::ip::udp::endpoint> discovered_ ZZ_GUARDED_BY(mu_);
};

}  // namespace zodazador::p2p::quic
