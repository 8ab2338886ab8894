#pragma once
// An elastic pool of threads for blocking work (name lookups, HTTPS requests, file protection).
//
// A job never waits for a thread: when every thread is busy, a new one is started, so a job that
// hangs (a name lookup that never returns) cannot hold up the next one (a heartbeat's). Threads
// that stay idle for a while leave.

#include <asio/associated_cancellation_slot.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/src/async/cancellation.hpp"
#include "base/src/async/detail/wait.hpp"
#include "base/src/error.hpp"

namespace zodazador::async {

namespace detail {

class PoolCore;

// A queued job runs the blocking function and gives back what delivers its result, so that the
// pool knows when a thread has left the function (and may still touch the caller's executor).
using PoolJob = std::move_only_function<std::move_only_function<void()>()>;

// Queues `job`, growing the pool if no idle thread can take it; its id, or the reason it could
// not be queued (the pool was shut down, or no thread could be started) with the job given back,
// so that the caller hears that reason before the job's drop guard speaks.
struct Submitted {
  uint64_t id = 0;
  std::exception_ptr error;
  PoolJob rejected;
};
Submitted pool_submit(PoolCore& core, PoolJob job);
// Takes a job out of the queue if no thread has started it; dropping it completes its caller.
void pool_withdraw(const std::weak_ptr<PoolCore>& core, uint64_t id);
std::exception_ptr aborted_error();

template <class Value>
using PoolDone = OnceCompletion<std::exception_ptr, std::optional<Value>>;

// Completes a job's caller with operation_aborted if the job is dropped before it ran.
template <class Value>
struct DropGuard {
  std::shared_ptr<PoolDone<Value>> done;
  explicit DropGuard(std::shared_ptr<PoolDone<Value>> d) : done(std::move(d)) {}
  DropGuard(DropGuard&&) noexcept = default;
  ~DropGuard() {
    if (done) (*done)(aborted_error(), std::nullopt);
  }
};

template <class Value>
class PoolCancel {
 public:
  PoolCancel(std::weak_ptr<PoolCore> core, uint64_t id, std::weak_ptr<PoolDone<Value>> done)
      : core_(std::move(core)), id_(id), done_(std::move(done)) {}
  void operator()(asio::cancellation_type_t type) {
    if (type == asio::cancellation_type::none) return;
    auto core = core_;
    auto id = id_;
    auto done = done_.lock();
    pool_withdraw(core, id);
    // A job already running goes on; its result is dropped when it ends.
    if (done) (*done)(aborted_error(), std::nullopt);
  }

 private:
  std::weak_ptr<PoolCore> core_;
  uint64_t id_;
  std::weak_ptr<PoolDone<Value>> done_;
};

template <class Value, class F>
auto run_in_pool(std::shared_ptr<PoolCore> core, F fn) {
  return asio::async_initiate<const asio::use_awaitable_t<>&,
                              void(std::exception_ptr, std::optional<Value>)>(
      [core = std::move(core), fn = std::move(fn)](auto handler) mutable {
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto done = std::make_shared<PoolDone<Value>>(
            Completion<std::exception_ptr, std::optional<Value>>(std::move(handler)));
        PoolJob job = [fn = std::move(fn), guard = DropGuard<Value>(
                                               done)]() mutable -> std::move_only_function<void()> {
          auto done = std::move(guard.done);
          std::exception_ptr error;
          std::optional<Value> value;
          try {
            if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
              fn();
              value.emplace();
            } else {
              value.emplace(fn());
            }
          } catch (...) {
            error = std::current_exception();
          }
          return [done = std::move(done), error, value = std::move(value)]() mutable {
            (*done)(error, std::move(value));
          };
        };
        Submitted submitted = pool_submit(*core, std::move(job));
        if (submitted.error) {
          (*done)(submitted.error, std::nullopt);
          return;
        }
        if (slot.is_connected()) {
          slot.template emplace<PoolCancel<Value>>(core, submitted.id, done);
        }
      },
      asio::use_awaitable);
}

}  // namespace detail

class BlockingPool {
 public:
  explicit BlockingPool(
      std::chrono::steady_clock::duration idle_timeout = std::chrono::seconds(10));
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;
  // Shuts down and waits for every thread that is not inside a job's function (a thread that is
  // handing a result to its caller, an idle one); a thread stuck in a function leaves after it.
  ~BlockingPool();

  // Runs `fn` on a pool thread and resumes the calling coroutine on its own executor with fn's
  // result (an exception of fn is rethrown there). Cancelling the caller resumes it at once with
  // std::system_error(operation_aborted): a job not yet started is dropped, a started one runs
  // to its end and its result is discarded, so `fn` must own what it uses (capture by value).
  // After shutdown(): std::system_error(operation_aborted).
  template <class F>
  asio::awaitable<std::invoke_result_t<F&>> run(F fn) {
    using R = std::invoke_result_t<F&>;
    using Value = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
    std::optional<Value> out = co_await detail::run_in_pool<Value>(core_, std::move(fn));
    if constexpr (!std::is_void_v<R>) co_return std::move(*out);
  }

  // run() for a job that returns a Result, by the convention of Result awaitables: the caller's
  // cancellation ends it with the Cancelled error; an exception (of the job, or a job the pool
  // dropped while shutting down) fails it with `failed`.
  template <class F>
  asio::awaitable<std::invoke_result_t<F&>> try_run(F fn, std::string failed) {
    std::optional<std::invoke_result_t<F&>> out;
    try {
      out.emplace(co_await run(std::move(fn)));
    } catch (...) {
    }
    if (out) co_return std::move(*out);
    auto cancel = co_await asio::this_coro::cancellation_state;
    if (cancel.cancelled() != asio::cancellation_type::none) co_return fail(cancelled_error());
    co_return fail(std::move(failed));
  }

  // Takes no more jobs and drops those not started (their callers get operation_aborted); idle
  // threads leave at once, busy ones after their job.
  void shutdown();
  // Waits up to `timeout` for every thread to leave (after shutdown(), or idle time-outs).
  bool wait_stopped(std::chrono::steady_clock::duration timeout);

  size_t threads() const;
  // Jobs a thread has started and not yet handed over to their callers.
  size_t busy() const;
  // busy() and the jobs still queued: a job is queued until a thread, perhaps one just started
  // for it, takes it. Its caller's executor must outlive it, so a test ends after this is 0.
  size_t pending() const;

 private:
  std::shared_ptr<detail::PoolCore> core_;
};

}  // namespace zodazador::async
