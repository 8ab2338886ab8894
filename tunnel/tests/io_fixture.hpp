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

#include "p2p/src/connection.hpp"
#include "testing/support/async.hpp"
#include "testing/support/echo.hpp"
#include "testing/support/streams.hpp"
#include "testing/support/virtual_time.hpp"

namespace zodazador::agent {

using namespace std::chrono_literals;

inline constexpr uint64_t kNow = 1'800'000'000;

using test::bytes;
using test::TcpEcho;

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

  // Runs `task` to its end (under the hang guard).
  template <class T>
  T await(asio::awaitable<T> task) {
    return test::finish(io_, std::move(task));
  }
  // Runs the io_context until `cond` holds (under the hang guard).
  bool settle(const std::function<bool()>& cond) { return test::run_until(io_, cond); }
  void advance(std::chrono::steady_clock::duration d) { vt_->advance(d, io_); }

  // Reads until the stream ends: what came, or "error: ..." on a failure.
  std::string read_to_end(p2p::RecvStream& recv) { return await(test::read_all(recv)); }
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

  TcpEcho& target(TcpEcho::Kind kind = TcpEcho::Kind::Echo) {
    targets_.push_back(std::make_unique<TcpEcho>(io_.get_executor(), kind));
    return *targets_.back();
  }

  asio::io_context io_;
  std::shared_ptr<async::VirtualTime> vt_ = std::make_shared<async::VirtualTime>(kNow);
  std::vector<std::unique_ptr<TcpEcho>> targets_;
};

}  // namespace zodazador::agent
