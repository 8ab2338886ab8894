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
  // What one receive call takes: kBatch messages of kMessage bytes. With UDP GRO a message
  // carries many coalesced datagrams of one size; without it, one datagram (larger ones drop).
  static constexpr size_t kBatch = 8;
  static constexpr size_t kMessage = 65536;
  // The most packets one send() takes (UDP GSO's own limit on segments).
  static constexpr size_t kMaxSegments = 64;

  static Result<std::unique_ptr<UdpSocket>> open(const asio::any_io_executor& ex,
                                                 const asio::ip::udp::endpoint& bind);

  asio::ip::udp::socket& socket() { return socket_; }
  const asio::ip::udp::endpoint& local() const { return local_; }

  // Takes the datagrams waiting now (at most kBatch messages' worth); the spans stay valid until
  // the next call. Empty when nothing waits.
  std::span<const Datagram> receive();

  enum class Sent { Done, WouldBlock, Dropped };
  // Sends `packets`, consecutive packets of `segment` bytes each (the last may be shorter), at
  // most kMaxSegments of them.
  Sent send(const asio::ip::udp::endpoint& to, std::span<const uint8_t> packets, size_t segment);

 private:
  explicit UdpSocket(asio::ip::udp::socket s) : socket_(std::move(s)) {}
  Sent send_each(const asio::ip::udp::endpoint& to, std::span<const uint8_t> packets,
                 size_t segment);

  asio::ip::udp::socket socket_;
  asio::ip::udp::endpoint local_;
  bool gso_ = true;
  bool gro_ = false;
  std::vector<uint8_t> rx_;
  std::vector<Datagram> got_;
  struct Slots;
  std::shared_ptr<Slots> slots_;
};

}  // namespace zodazador::p2p::quic
