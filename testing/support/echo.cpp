#include "testing/support/echo.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

namespace zodazador::testing {

struct TcpEcho::State {
  explicit State(asio::any_io_executor ex) : acceptor(ex) {}
  asio::ip::tcp::acceptor acceptor;
  std::atomic<size_t> accepted{0};
};

namespace {

asio::awaitable<void> echo_connection(asio::ip::tcp::socket socket) {
  uint8_t buf[16384];
  std::error_code ec;
  while (true) {
    size_t n = co_await socket.async_read_some(asio::buffer(buf),
                                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    co_await asio::async_write(socket, asio::buffer(buf, n),
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
  }
  if (ec == asio::error::eof) socket.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
}

asio::awaitable<void> accept_all(std::shared_ptr<TcpEcho::State> st) {
  while (true) {
    std::error_code ec;
    auto socket = co_await st->acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    ++st->accepted;
    asio::co_spawn(st->acceptor.get_executor(), echo_connection(std::move(socket)), asio::detached);
  }
}

}  // namespace

TcpEcho::TcpEcho(asio::any_io_executor ex, asio::ip::address address)
    : st_(std::make_shared<State>(ex)) {
  asio::ip::tcp::endpoint at(address, 0);
  st_->acceptor.open(at.protocol());
  st_->acceptor.set_option(asio::ip::tcp::acceptor::reuse_address(true));
  st_->acceptor.bind(at);
  st_->acceptor.listen();
  endpoint_ = st_->acceptor.local_endpoint();
  asio::co_spawn(ex, accept_all(st_), asio::detached);
}

TcpEcho::~TcpEcho() { stop(); }

size_t TcpEcho::accepted() const { return st_->accepted.load(); }

void TcpEcho::stop() {
  asio::post(st_->acceptor.get_executor(), [st = st_] {
    std::error_code ec;
    st->acceptor.close(ec);
  });
}

struct UdpEcho::State {
  explicit State(asio::any_io_executor ex) : socket(ex) {}
  asio::ip::udp::socket socket;
  std::atomic<size_t> received{0};
};

namespace {

asio::awaitable<void> echo_datagrams(std::shared_ptr<UdpEcho::State> st) {
  std::vector<uint8_t> buf(65536);
  while (true) {
    asio::ip::udp::endpoint from;
    std::error_code ec;
    size_t n = co_await st->socket.async_receive_from(
        asio::buffer(buf), from, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
    if (ec) continue;
    ++st->received;
    co_await st->socket.async_send_to(asio::buffer(buf.data(), n), from,
                                      asio::redirect_error(asio::use_awaitable, ec));
  }
}

}  // namespace

UdpEcho::UdpEcho(asio::any_io_executor ex, asio::ip::udp::endpoint bind)
    : st_(std::make_shared<State>(ex)) {
  st_->socket.open(bind.protocol());
  st_->socket.bind(bind);
  endpoint_ = st_->socket.local_endpoint();
  asio::co_spawn(ex, echo_datagrams(st_), asio::detached);
}

UdpEcho::~UdpEcho() {
  asio::post(st_->socket.get_executor(), [st = st_] {
    std::error_code ec;
    st->socket.close(ec);
  });
}

size_t UdpEcho::received() const { return st_->received.load(); }

}  // namespace zodazador::testing
