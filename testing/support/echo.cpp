/*
 * Test servers built on asio: TcpEcho accepts TCP connections and echoes, greets, or for other
 * kinds only records what it reads, while UdpEcho returns each datagram to its sender. Each keeps
 * its state in a shared State that its coroutines also hold, so that state outlives the owning
 * object until the sockets close. Sockets live on a strand, and stop and destruction post the
 * closing onto that strand, which aborts pending accepts and reads and ends the coroutines.
 */
#include "testing/support/echo.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <mutex>
#include <vector>

namespace zodazador::test {

struct TcpEcho::State {
  State(asio::any_io_executor ex, Kind k, std::string g)
      : acceptor(ex), kind(k), greeting(std::move(g)) {}
  asio::ip::tcp::acceptor acceptor;
  const Kind kind;
  const std::string greeting;
  // These counters are updated by the coroutines on the strand and read from the owner's thread
  // without the mutex.
  std::atomic<size_t> accepted{0};
  std::atomic<size_t> ended{0};
  mutable std::mutex mutex;
  std::string received;                                       // guarded by mutex
  // The pointers are weak, so only a connection's coroutine keeps its socket alive, and stop
  // closes only those still open.
  std::vector<std::weak_ptr<asio::ip::tcp::socket>> sockets;  // guarded by mutex
};

namespace {

asio::awaitable<void> serve_connection(std::shared_ptr<TcpEcho::State> st,
                                       std::shared_ptr<asio::ip::tcp::socket> socket) {
  std::error_code ec;
  // A greeter writes its greeting once and shuts its sending side, yet it keeps reading until the
  // peer closes.
  if (st->kind == TcpEcho::Kind::Greeter) {
    co_await asio::async_write(*socket, asio::buffer(st->greeting),
                               asio::redirect_error(asio::use_awaitable, ec));
    socket->shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  }
  uint8_t buf[16384];
  while (true) {
    size_t n = co_await socket->async_read_some(asio::buffer(buf),
                                                asio::redirect_error(asio::use_awaitable, ec));
    // End of file, a reset, or a close from stop all end the loop.
    if (ec) break;
    {
      std::lock_guard lock(st->mutex);
      // Bytes from every connection go into one string, in the order their reads complete.
      st->received.append(reinterpret_cast<const char*>(buf), n);
    }
    if (st->kind == TcpEcho::Kind::Echo) {
      co_await asio::async_write(*socket, asio::buffer(buf, n),
                                 asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
    }
  }
  ++st->ended;
  // An echo shuts its sending side only after the peer's side has ended, so the peer sees end of
  // file after the last echoed byte.
  if (st->kind == TcpEcho::Kind::Echo) socket->shutdown(asio::ip::tcp::socket::shutdown_send, ec);
}

asio::awaitable<void> accept_all(std::shared_ptr<TcpEcho::State> st) {
  while (true) {
    std::error_code ec;
    auto socket = std::make_shared<asio::ip::tcp::socket>(
        co_await st->acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec)));
    // Any accept error ends the loop, including the one from the acceptor that stop closes.
    if (ec) co_return;
    ++st->accepted;
    {
      std::lock_guard lock(st->mutex);
      st->sockets.push_back(socket);
    }
    // Each connection runs detached on the acceptor's strand and holds both State and its own
    // socket.
    asio::co_spawn(st->acceptor.get_executor(), serve_connection(st, std::move(socket)),
                   asio::detached);
  }
}

}  // namespace

// Each target keeps to a strand of its own: its stop closes sockets that its connections' tasks
// read and shut down, and a runtime may run those tasks on any of its threads.
TcpEcho::TcpEcho(asio::any_io_executor ex, asio::ip::address address, Kind kind,
                 std::string greeting)
    : st_(std::make_shared<State>(asio::make_strand(ex), kind, std::move(greeting))) {
  // Port 0 lets the kernel pick a free port, which is read back into endpoint_.
  asio::ip::tcp::endpoint at(address, 0);
  st_->acceptor.open(at.protocol());
  st_->acceptor.set_option(asio::ip::tcp::acceptor::reuse_address(true));
  st_->acceptor.bind(at);
  st_->acceptor.listen();
  endpoint_ = st_->acceptor.local_endpoint();
  asio::co_spawn(st_->acceptor.get_executor(), accept_all(st_), asio::detached);
}

TcpEcho::~TcpEcho() { stop(); }

size_t TcpEcho::accepted() const { return st_->accepted.load(); }
size_t TcpEcho::ended() const { return st_->ended.load(); }

std::string TcpEcho::received() const {
  std::lock_guard lock(st_->mutex);
  return st_->received;
}

void TcpEcho::stop() {
  // On the target's strand: its sockets are not safe to close beside their tasks.
  asio::post(st_->acceptor.get_executor(), [st = st_] {
    std::error_code ec;
    // Closing the acceptor aborts the pending accept, which ends accept_all.
    st->acceptor.close(ec);
    std::lock_guard lock(st->mutex);
    for (auto& s : st->sockets)
      if (auto socket = s.lock()) socket->close(ec);
  });
}

struct UdpEcho::State {
  explicit State(asio::any_io_executor ex) : socket(ex) {}
  asio::ip::udp::socket socket;
  std::atomic<size_t> received{0};
};

namespace {

asio::awaitable<void> echo_datagrams(std::shared_ptr<UdpEcho::State> st) {
  // 65536 bytes hold any UDP datagram.
  std::vector<uint8_t> buf(65536);
  while (true) {
    asio::ip::udp::endpoint from;
    std::error_code ec;
    size_t n = co_await st->socket.async_receive_from(
        asio::buffer(buf), from, asio::redirect_error(asio::use_awaitable, ec));
    // Only a cancelled or closed socket ends the loop; any other receive error is skipped and the
    // next receive is started.
    if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
    if (ec) continue;
    ++st->received;
    // The send's error is not checked, and receiving goes on either way.
    co_await st->socket.async_send_to(asio::buffer(buf.data(), n), from,
                                      asio::redirect_error(asio::use_awaitable, ec));
  }
}

}  // namespace

UdpEcho::UdpEcho(asio::any_io_executor ex, asio::ip::udp::endpoint bind)
    : st_(std::make_shared<State>(asio::make_strand(ex))) {
  st_->socket.open(bind.protocol());
  st_->socket.bind(bind);
  endpoint_ = st_->socket.local_endpoint();
  asio::co_spawn(st_->socket.get_executor(), echo_datagrams(st_), asio::detached);
}

UdpEcho::~UdpEcho() {
  // The socket is closed on its strand, and the posted lambda keeps State alive until that
  // happens.
  asio::post(st_->socket.get_executor(), [st = st_] {
    std::error_code ec;
    st->socket.close(ec);
  });
}

size_t UdpEcho::received() const { return st_->received.load(); }

}  // namespace zodazador::test
