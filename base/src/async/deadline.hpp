#pragma once
// Racing an operation against a deadline, giving the operation the first try.

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <variant>

#include "base/src/async/cancellation.hpp"
#include "base/src/async/sleeper.hpp"
#include "base/src/error.hpp"

namespace zodazador::async {

// The payload of with_deadline's "timed out" error.
struct TimedOut {};

Error timed_out_error();

namespace detail {

template <class T>
struct Race {
  std::optional<std::conditional_t<std::is_void_v<T>, std::monostate, T>> value;
  std::atomic<bool> finished{false};  // value is set
  bool expired = false;
};

template <class T>
asio::awaitable<void> race_operation(asio::awaitable<T> op, std::shared_ptr<Race<T>> race) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(op);
    race->value.emplace();
  } else {
    race->value.emplace(co_await std::move(op));
  }
  race->finished.store(true, std::memory_order_release);
}

template <class T>
asio::awaitable<void> race_deadline(Sleeper& sleeper, std::chrono::steady_clock::duration limit,
                                    std::shared_ptr<Race<T>> race) {
  // The operation is started first; if it finished without suspending, no timer is needed.
  if (race->finished.load(std::memory_order_acquire)) co_return;
  co_await sleeper.sleep_for(limit);
  race->expired = true;
}

template <class T>
struct DeadlineResult {
  using type = Result<T>;
};
// An operation that returns a Result keeps its own error type: timing out is one more failure.
template <class T>
struct DeadlineResult<Result<T>> {
  using type = Result<T>;
};

}  // namespace detail

// Runs `op` until it completes or `limit` has passed on `sleeper`, whichever is first; then the
// other is cancelled and awaited. The operation is started first, so one that completes without
// suspending wins even with a zero limit; and a result the operation produced is never thrown
// away, even when the deadline fired at the same moment (unlike `||`, which would lose a
// received message). The operation must honour asio cancellation.
// The result is Result<T> for an operation returning T or Result<T>. On time-out: the error
// "timed out" (payload TimedOut), also when the operation reported the deadline's cancellation
// as a Cancelled error. An exception of the operation other than its cancellation by the deadline
// passes through; so does cancellation of the caller.
template <class T>
asio::awaitable<typename detail::DeadlineResult<T>::type> with_deadline(
    asio::awaitable<T> op, std::chrono::steady_clock::duration limit, Sleeper& sleeper) {
  auto race = std::make_shared<detail::Race<T>>();
  auto ex = co_await asio::this_coro::executor;
  auto [order, op_error, deadline_error] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, detail::race_operation<T>(std::move(op), race),
                         asio::experimental::deferred),
          asio::co_spawn(ex, detail::race_deadline<T>(sleeper, limit, race),
                         asio::experimental::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)order;
  if (race->value) {
    if constexpr (std::is_void_v<T>) {
      co_return Result<void>{};
    } else if constexpr (::zodazador::detail::is_result_v<T>) {
      T& r = *race->value;
      if (!r && race->expired && is_cancellation(r.error())) co_return fail(timed_out_error());
      co_return std::move(r);
    } else {
      co_return std::move(*race->value);
    }
  }
  if (race->expired && (!op_error || is_cancellation(op_error))) {
    co_return fail(timed_out_error());
  }
  std::rethrow_exception(op_error ? op_error : deadline_error);
}

// The same with real time.
template <class T>
asio::awaitable<typename detail::DeadlineResult<T>::type> with_deadline(
    asio::awaitable<T> op, std::chrono::steady_clock::duration limit) {
  return with_deadline(std::move(op), limit, real_sleeper());
}

}  // namespace zodazador::async
