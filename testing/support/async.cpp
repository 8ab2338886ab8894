/*
 * Drives asio contexts for tests within real-time limits. run_until_scaled runs one handler at a
 * time on the calling thread. drive adds helper threads and, on time-out, cancels the body and
 * gives it a short window to unwind. wait_for only sleeps and polls. hung records the failure and
 * throws Hung so the test stops there. settle and sleep are small awaitables for test bodies.
 */
#include "testing/support/async.hpp"

#include <gtest/gtest.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <thread>
#include <vector>

namespace zodazador::test {

bool run_until(asio::io_context& io, const std::function<bool()>& done,
               std::chrono::milliseconds limit) {
  // The public limit is scaled once here; every function in detail takes a limit that is already
  // scaled.
  return detail::run_until_scaled(io, done, scaled(limit));
}

namespace detail {

bool run_until_scaled(asio::io_context& io, const std::function<bool()>& done,
                      std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    // A context that ran out of work stops, and restart lets run_one_for take the next handler
    // posted to it.
    if (io.stopped()) io.restart();
    // Each turn waits at most 5 ms, so done() and the deadline are checked again even when nothing
    // is queued.
    io.run_one_for(std::chrono::milliseconds(5));
  }
  return true;
}

void drive(asio::io_context& io, const std::function<bool()>& done, int threads,
           std::chrono::milliseconds limit, asio::cancellation_signal& cancel) {
  bool ended;
  if (threads <= 1) {
    ended = run_until_scaled(io, done, limit);
  } else {
    // `threads` helpers run the context until this thread sees the end (or the limit) and
    // stops it.
    if (io.stopped()) io.restart();
    // The work guard keeps io.run() in the helpers from returning while the queue is briefly
    // empty; this thread itself only polls done().
    auto work = asio::make_work_guard(io);
    std::vector<std::thread> helpers;
    for (int i = 0; i < threads; ++i) helpers.emplace_back([&] { io.run(); });
    ended = wait_for(done, limit);
    io.stop();
    for (auto& t : helpers) t.join();
    // The context is left restarted so that the next step can run it again.
    io.restart();
  }
  if (ended) return;
  // Alone on the context now: cancelling is safe, and a body that honours it unwinds here.
  cancel.emit(asio::cancellation_type::terminal);
  // A scaled half second lets the cancelled body unwind; the result is ignored because finish()
  // checks done itself.
  run_until_scaled(io, done, scaled(std::chrono::milliseconds(500)));
}

bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

void hung(std::chrono::milliseconds limit) {
  std::string what = "did not finish within " + std::to_string(limit.count()) + " ms";
  ADD_FAILURE() << what;
  throw Hung(what);
}

}  // namespace detail

asio::awaitable<void> settle() {
  for (int i = 0; i < 10; ++i) co_await asio::post(asio::use_awaitable);
}

asio::awaitable<void> sleep(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

}  // namespace zodazador::test
