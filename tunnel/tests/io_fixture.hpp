#pragma once
// Driving coroutine code from a test on one io_context with virtual time, and TCP targets on
// 127.0.0.1 served on the same io_context.

#include <gtest/gtest.h>

#include <asio.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/src/async/virtual_time.hpp"
#include "p2p/src/connection.hpp"
#include "p2p/tests/run.hpp"
#include "testing/support/async.hpp"

namespace zodazador::agent::testing {

using namespace std::chrono_literals;

inline constexpr uint64_t kNow = 1'800'000'000;

inline std::span<const uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// A TCP target on 127.0.0.1. Echo: sends back what it reads and ends its side after the
// client's end. Greeter: sends `greeting`, ends its side at once, then keeps what it reads.
class TcpTarget {
 public:
  enum class Kind { Echo, Greeter };
  TcpTarget(asio::io_context& io, Kind kind, std::string greeting = "hello")
      : acceptor_(io, {asio::ip::make_address("127.0.0.1"), 0}),
        kind_(kind),
        greeting_(std::move(greeting)) {
    asio::co_spawn(io, serve(), asio::detached);
  }
  ~TcpTarget() { stop(); }
  void stop() {
    std::error_code ec;
    acceptor_.close(ec);
    for (auto& s : sockets_)
      if (auto p = s.lock()) p->close(ec);
  }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }
  size_t accepted() const { return accepted_; }
  size_t ended() const { return ended_; }  // connections whose client side ended
  const std::string& received() const { return received_; }

 private:
  asio::awaitable<void> serve() {
    while (true) {
      std::error_code ec;
      auto s = std::make_shared<asio::ip::tcp::socket>(
          co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec)));
      if (ec) co_return;
      ++accepted_;
      sockets_.push_back(s);
      asio::co_spawn(acceptor_.get_executor(), talk(s), asio::detached);
    }
  }
  asio::awaitable<void> talk(std::shared_ptr<asio::ip::tcp::socket> s) {
    std::error_code ec;
    if (kind_ == Kind::Greeter) {
      co_await asio::async_write(*s, asio::buffer(greeting_),
                                 asio::redirect_error(asio::use_awaitable, ec));
      s->shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    }
    char buf[4096];
    while (true) {
      size_t n = co_await s->async_read_some(asio::buffer(buf),
                                             asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      received_.append(buf, n);
      if (kind_ == Kind::Echo)
        co_await asio::async_write(*s, asio::buffer(buf, n),
                                   asio::redirect_error(asio::use_awaitable, ec));
    }
    ++ended_;
    if (kind_ == Kind::Echo) s->shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  }

  asio::ip::tcp::acceptor acceptor_;
  Kind kind_;
  std::string greeting_;
  size_t accepted_ = 0;
  size_t ended_ = 0;
  std::string received_;
  std::vector<std::weak_ptr<asio::ip::tcp::socket>> sockets_;
};

class IoFixture : public ::testing::Test {
 protected:
  ~IoFixture() override { finish(); }

  // Ends what the test left running; everything must end before the objects it uses go away.
  void finish() {
    for (auto& t : targets_) t->stop();
    io_.restart();
    io_.run_for(300ms);
    targets_.clear();
  }

  // Runs `task` to its end (real time limit 5 s).
  template <class T>
  T await(asio::awaitable<T> task) {
    auto out = zodazador::testing::start(io_.get_executor(), std::move(task));
    bool done = zodazador::testing::run_until(
        io_, [&] { return out->done.load(); }, 5000ms);
    EXPECT_TRUE(done) << "the device step did not finish";
    if (!done) throw std::runtime_error("device step did not finish");
    if (out->error) std::rethrow_exception(out->error);
    if constexpr (!std::is_void_v<T>) return std::move(*out->value);
  }
  // Runs the io_context until `cond` holds (real time limit 5 s).
  bool settle(const std::function<bool()>& cond) {
    return zodazador::testing::run_until(io_, cond, 5000ms);
  }
  void advance(std::chrono::steady_clock::duration d) { vt_->advance(d, io_); }

  // Reads until the stream ends: what came, or "error: ..." on a failure.
  std::string read_to_end(p2p::RecvStream& recv) { return await(p2p::testing::read_all(recv)); }
  // Reads until the stream fails: the code of the peer's reset, or nothing when it ended or
  // failed otherwise.
  std::optional<uint64_t> reset_code(p2p::RecvStream& recv) {
    return await([](p2p::RecvStream& r) -> asio::awaitable<std::optional<uint64_t>> {
      uint8_t buf[4096];
      while (true) {
        auto n = co_await r.read_some(buf);
        if (!n) {
          auto* reset = n.error().find<p2p::StreamReset>();
          co_return reset ? std::optional<uint64_t>(reset->code) : std::nullopt;
        }
        if (*n == 0) co_return std::nullopt;
      }
    }(recv));
  }
  // Reads exactly `n` bytes.
  std::string read_n(p2p::RecvStream& recv, size_t n) {
    return await([](p2p::RecvStream& r, size_t n) -> asio::awaitable<std::string> {
      std::string out(n, '\0');
      auto got = co_await r.read_exact({reinterpret_cast<uint8_t*>(out.data()), n});
      if (!got) co_return "error: " + got.error().to_string();
      co_return out;
    }(recv, n));
  }
  void write(p2p::SendStream& send, std::string data) {
    auto r = await([](p2p::SendStream& s, std::string d) -> asio::awaitable<Result<void>> {
      co_return co_await s.write(bytes(d));
    }(send, std::move(data)));
    EXPECT_TRUE(r) << r.error().to_string();
  }

  TcpTarget& target(TcpTarget::Kind kind = TcpTarget::Kind::Echo) {
    targets_.push_back(std::make_unique<TcpTarget>(io_, kind));
    return *targets_.back();
  }

  asio::io_context io_;
  std::shared_ptr<async::VirtualTime> vt_ = std::make_shared<async::VirtualTime>(kNow);
  std::vector<std::unique_ptr<TcpTarget>> targets_;
};

}  // namespace zodazador::agent::testing
