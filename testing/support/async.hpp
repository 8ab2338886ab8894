#pragma once
// Running coroutines from tests. finish() and run() are the one way to run a test body or a step
// of one to its end: each is bounded by a real-time limit, so that a regression that leaves a
// read waiting fails its test instead of hanging the whole run. start() and run_until() are the
// pieces beneath them, for a test that watches a task while it is still running.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <variant>

#include "testing/support/time_scale.hpp"

namespace zodazador::test {

template <class T>
struct Outcome {
  std::atomic<bool> done{false};
  std::optional<std::conditional_t<std::is_void_v<T>, std::monostate, T>> value;
  std::exception_ptr error;
};

// Starts `task` on `ex`; the outcome fills in when it ends. `slot` lets a test cancel it.
template <class T>
std::shared_ptr<Outcome<T>> start(asio::any_io_executor ex, asio::awaitable<T> task,
                                  asio::cancellation_slot slot = {}) {
  auto out = std::make_shared<Outcome<T>>();
  auto body = [](asio::awaitable<T> t, std::shared_ptr<Outcome<T>> o) -> asio::awaitable<void> {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(t);
      o->value.emplace();
    } else {
      o->value.emplace(co_await std::move(t));
    }
  };
  asio::co_spawn(ex, body(std::move(task), out),
                 asio::bind_cancellation_slot(slot, [out](std::exception_ptr e) {
                   out->error = e;
                   out->done.store(true);
                 }));
  return out;
}

// Runs `io` on this thread until `done()` holds; false after `limit`, scaled (a failing test
// only).
bool run_until(asio::io_context& io, const std::function<bool()>& done,
               std::chrono::milliseconds limit = kWaitLimit);

// Thrown, after the test was failed, when a body or step did not end within its limit: it ends
// the test there, since what comes after would wait on the same thing.
struct Hung : std::runtime_error {
  using std::runtime_error::runtime_error;
};

namespace detail {
// Drives `io` from this thread and `threads - 1` more until `done()` holds or `limit` passed. On
// time-out it fails the test, cancels through `cancel` and lets the body unwind for a moment.
// Either way `io` is left stopped-and-restarted, ready for the next step.
// `limit` is scaled already (time_scale.hpp), here and below.
void drive(asio::io_context& io, const std::function<bool()>& done, int threads,
           std::chrono::milliseconds limit, asio::cancellation_signal& cancel);
// Waits, without driving anything, until `done()` holds or `limit` passed (failing the test).
bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit);
// run_until() with a limit scaled already.
bool run_until_scaled(asio::io_context& io, const std::function<bool()>& done,
                      std::chrono::milliseconds limit);
[[noreturn]] void hung(std::chrono::milliseconds limit);
}  // namespace detail

// Runs `task` on `io`, driven from this thread (and `threads - 1` more), until it ends; returns
// its value and passes on what it threw. Work it leaves behind stays queued for the next step.
// `limit`, scaled, bounds it in real time.
template <class T>
T finish(asio::io_context& io, asio::awaitable<T> task,
         std::chrono::milliseconds limit = kBodyLimit, int threads = 1) {
  limit = scaled(limit);
  asio::cancellation_signal cancel;
  // A connected slot makes every operation the body awaits install its handler there, and asio's
  // slots are not safe across threads: with several threads on `io`, an operation that completes
  // on one thread while the body clears the slot on another frees the handler under it. So only a
  // body driven by this thread alone can be cancelled when it hangs.
  auto out = start(io.get_executor(), std::move(task),
                   threads <= 1 ? cancel.slot() : asio::cancellation_slot{});
  detail::drive(
      io, [&] { return out->done.load(); }, threads, limit, cancel);
  if (!out->done) detail::hung(limit);
  if (out->error) std::rethrow_exception(out->error);
  if constexpr (!std::is_void_v<T>) return std::move(*out->value);
}

// The same for an executor that other threads run (a runtime): waits for the task to end.
template <class T>
T finish(asio::any_io_executor ex, asio::awaitable<T> task,
         std::chrono::milliseconds limit = kBodyLimit) {
  limit = scaled(limit);
  auto out = start(ex, std::move(task));
  if (!detail::wait_for([&] { return out->done.load(); }, limit)) detail::hung(limit);
  if (out->error) std::rethrow_exception(out->error);
  if constexpr (!std::is_void_v<T>) return std::move(*out->value);
}

// A test body: finish() of a coroutine that returns nothing.
inline void run(asio::io_context& io, asio::awaitable<void> body, int threads = 1,
                std::chrono::milliseconds limit = kBodyLimit) {
  finish(io, std::move(body), limit, threads);
}

// Lets whatever is ready on the current executor run: ten turns of its queue.
asio::awaitable<void> settle();

// Waits `d` on a timer of the current executor.
asio::awaitable<void> sleep(std::chrono::milliseconds d);

}  // namespace zodazador::test

// Stops a coroutine test body when a condition fails.
#define CO_ASSERT(cond)                            \
  do {                                             \
    if (!(cond)) {                                 \
      ADD_FAILURE() << "assertion failed: " #cond; \
      co_return;                                   \
    }                                              \
  } while (0)
