#pragma once
// TCP and UDP targets on loopback for tunnel tests, safe to drive from any threads.

#include <asio/any_io_executor.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <atomic>
#include <memory>
#include <string>

namespace zodazador::test {

// A TCP target. Echo: every byte comes back as it went; when a client half-closes, the rest is
// echoed and the target half-closes too, so a client sees its own end passed back. Greeter:
// sends `greeting`, ends its side at once, then keeps what it reads.
class TcpEcho {
 public:
  enum class Kind { Echo, Greeter };

  explicit TcpEcho(asio::any_io_executor ex,
                   asio::ip::address address = asio::ip::make_address("127.0.0.1"),
                   Kind kind = Kind::Echo, std::string greeting = "hello");
  TcpEcho(asio::any_io_executor ex, Kind kind, std::string greeting = "hello")
      : TcpEcho(std::move(ex), asio::ip::make_address("127.0.0.1"), kind, std::move(greeting)) {}
  ~TcpEcho();
  TcpEcho(const TcpEcho&) = delete;
  TcpEcho& operator=(const TcpEcho&) = delete;

  asio::ip::tcp::endpoint endpoint() const { return endpoint_; }
  uint16_t port() const { return endpoint_.port(); }
  // Connections accepted so far.
  size_t accepted() const;
  // Connections whose client side has ended.
  size_t ended() const;
  // Everything read from the clients so far, in arrival order.
  std::string received() const;
  // Stops accepting and closes the connections taken.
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

}  // namespace zodazador::test
