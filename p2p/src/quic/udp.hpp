#pragma once
// UDP sockets for the QUIC endpoint: batched receive (recvmmsg) and segmented send (UDP GSO),
// falling back to one datagram per call where the kernel refuses segmentation.

#include <asio/any_io_executor.hpp>
#include <asio/ip/udp.hpp>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/src/error.hpp"

namespace zodazador::p2p::quic {

struct Datagram {
  std::span<const uint8_t> data;
  asio::ip::udp::endpoint from;
};

class UdpSocket {
 public:
  // Largest datagram this socket takes in; larger ones are dropped.
  static constexpr size_t kMaxDatagram = 2048;
  static constexpr size_t kBatch = 64;

  static Result<std::unique_ptr<UdpSocket>> open(const asio::any_io_executor& ex,
                                                 const asio::ip::udp::endpoint& bind);

  asio::ip::udp::socket& socket() { return socket_; }
  const asio::ip::udp::endpoint& local() const { return local_; }

  // Takes the datagrams waiting now (at most kBatch); the spans stay valid until the next call.
  // Empty when nothing waits.
  std::span<const Datagram> receive();

  enum class Sent { Done, WouldBlock, Dropped };
  // Sends `packets`, consecutive packets of `segment` bytes each (the last may be shorter).
  Sent send(const asio::ip::udp::endpoint& to, std::span<const uint8_t> packets, size_t segment);

 private:
  explicit UdpSocket(asio::ip::udp::socket s) : socket_(std::move(s)) {}
  Sent send_each(const asio::ip::udp::endpoint& to, std::span<const uint8_t> packets,
                 size_t segment);

  asio::ip::udp::socket socket_;
  asio::ip::udp::endpoint local_;
  bool gso_ = true;
  std::vector<uint8_t> rx_;
  std::vector<Datagram> got_;
  struct Slots;
  std::shared_ptr<Slots> slots_;
};

}  // namespace zodazador::p2p::quic
