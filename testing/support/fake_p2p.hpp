#pragma once
// In-memory stand-ins for the p2p interfaces, for unit tests of the code above the layer.
//
// A connection pair behaves like a QUIC connection between two endpoints: streams become visible
// to the peer with their first write, finish, reset or stop; writes wait at a bounded buffer;
// finish, reset and stop codes reach the other side; a stream's slot returns to its opener once
// both sides have released both halves; closing (or releasing every handle of a side) ends both
// sides with the close code and reason; datagrams arrive at once in a bounded queue that drops
// the oldest. No executor is needed: waits resume on the awaiting coroutine's executor.

#include <asio/ip/udp.hpp>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "p2p/src/connection.hpp"
#include "p2p/src/endpoint.hpp"

namespace zodazador::p2p::fake {

struct Options {
  std::string alpn = "zodazador/2";
  EndpointId client_id{};
  EndpointId server_id{};
  asio::ip::udp::endpoint client_addr{asio::ip::make_address("127.0.0.1"), 50000};
  asio::ip::udp::endpoint server_addr{asio::ip::make_address("127.0.0.1"), 7842};
  std::chrono::nanoseconds rtt{std::chrono::milliseconds(1)};
  std::optional<size_t> max_datagram_size = 1200;  // nothing: datagrams unsupported
  size_t datagram_queue = 1024;                    // received datagrams kept per side
  size_t stream_buffer = 64 << 10;                 // bytes in flight per stream direction
  size_t max_streams = 256;                        // streams one side may have open at once
};

struct Link;

class FakeConnection final : public Connection {
 public:
  FakeConnection(std::shared_ptr<Link> link, int side);
  ~FakeConnection() override;

  EndpointId remote_id() const override;
  std::string alpn() const override;
  asio::awaitable<Result<BiStream>> accept_bi() override;
  asio::awaitable<Result<BiStream>> open_bi() override;
  void close(uint64_t code, std::string_view reason) override;
  asio::awaitable<Result<ConnectionClosed>> closed() override;
  std::optional<ConnectionClosed> close_reason() const override;
  Result<void> send_datagram(std::vector<uint8_t> datagram) override;
  asio::awaitable<Result<std::vector<uint8_t>>> read_datagram() override;
  std::optional<size_t> max_datagram_size() const override;
  std::vector<PathInfo> paths() const override;
  void mark_paid() override { paid_ = true; }

  // Test controls.
  bool paid() const { return paid_; }
  // Ends both sides: this side sees `how`, the peer the same with by_peer flipped.
  void end(ConnectionClosed how);
  void set_paths(std::vector<PathInfo> paths);
  void set_max_datagram_size(std::optional<size_t> size);
  // Streams this side opened whose slot has not come back yet.
  size_t open_streams() const;

 private:
  std::shared_ptr<Link> link_;
  int side_;
  std::atomic<bool> paid_{false};
};

struct Pair {
  std::shared_ptr<FakeConnection> client;
  std::shared_ptr<FakeConnection> server;
};
Pair connection_pair(const Options& options = {});

class FakeNetwork;

// An endpoint on a FakeNetwork: connect() reaches the endpoint added at the dialled address.
class FakeEndpoint final : public Endpoint {
 public:
  FakeEndpoint(std::shared_ptr<FakeNetwork> net, EndpointId id, std::vector<std::string> alpns,
               asio::ip::udp::endpoint addr);

  EndpointId id() const override { return id_; }
  asio::awaitable<std::shared_ptr<Connection>> accept() override;
  asio::awaitable<Result<std::shared_ptr<Connection>>> connect(
      asio::ip::udp::endpoint addr, EndpointId expected, std::vector<std::string> alpns) override;
  asio::awaitable<void> close() override;
  std::vector<OwnAddress> own_addresses() const override;
  asio::awaitable<void> network_change() override;
  std::vector<RelayState> relay_status() const override;
  std::vector<asio::ip::udp::endpoint> local_endpoints() const override;

  // Test controls.
  void set_own_addresses(std::vector<OwnAddress> addrs);
  void set_relay_status(std::vector<RelayState> relays);
  int network_changes() const;
  bool is_closed() const;
  // Hands an incoming connection to accept() directly.
  void deliver(std::shared_ptr<Connection> conn);

 private:
  friend class FakeNetwork;
  std::shared_ptr<FakeNetwork> net_;
  EndpointId id_;
  std::vector<std::string> alpns_;
  asio::ip::udp::endpoint addr_;

  struct State;
  std::shared_ptr<State> st_;
};

class FakeNetwork : public std::enable_shared_from_this<FakeNetwork> {
 public:
  // `options` shape every connection made between the network's endpoints.
  explicit FakeNetwork(Options options = {}) : options_(std::move(options)) {}
  std::shared_ptr<FakeEndpoint> add(EndpointId id, std::vector<std::string> alpns,
                                    asio::ip::udp::endpoint addr);

 private:
  friend class FakeEndpoint;
  std::shared_ptr<FakeEndpoint> find(const asio::ip::udp::endpoint& addr);
  Options options_;
  std::mutex mu_;
  std::map<asio::ip::udp::endpoint, std::weak_ptr<FakeEndpoint>> endpoints_;
};

}  // namespace zodazador::p2p::fake
