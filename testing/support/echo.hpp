#pragma once
// Echo targets on loopback for tunnel tests: every byte (or datagram) comes back as it went.

#include <asio/any_io_executor.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <atomic>
#include <memory>

namespace zodazador::testing {

// A TCP echo server. When a client half-closes, the rest is echoed and the server half-closes
// too, so a client sees its own end passed back.
class TcpEcho {
 public:
  explicit TcpEcho(asio::any_io_executor ex,
                   asio::ip::address address = asio::ip::make_address("127.0.0.1"));
  ~TcpEcho();
  TcpEcho(const TcpEcho&) = delete;
  TcpEcho& operator=(const TcpEcho&) = delete;

  asio::ip::tcp::endpoint endpoint() const { return endpoint_; }
  // Connections accepted so far.
  size_t accepted() const;
  // Stops accepting; connections already taken go on.
  void stop();

  struct State;

 private:
  std::shared_ptr<State> st_;
  asio::ip::tcp::endpoint endpoint_;
};

// A UDP echo socket: each datagram goes back to its sender.
class UdpEcho {
 public:
  explicit UdpEcho(asio::any_io_executor ex, asio::ip::udp::endpoint bind);
  ~UdpEcho();
  UdpEcho(const UdpEcho&) = delete;
  UdpEcho& operator=(const UdpEcho&) = delete;

  asio::ip::udp::endpoint endpoint() const { return endpoint_; }
  size_t received() const;

  struct State;

 private:
  std::shared_ptr<State> st_;
  asio::ip::udp::endpoint endpoint_;
};

}  // namespace zodazador::testing
