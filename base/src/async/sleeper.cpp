/*
 * Sleeps by waiting on a steady timer made for the calling coroutine's executor, and hands out one
 * shared RealSleeper instance.
 */
#include "base/src/async/sleeper.hpp"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace zodazador::async {

asio::awaitable<void> RealSleeper::sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

Sleeper& real_sleeper() {
  static RealSleeper sleeper;
  return sleeper;
}

}  // namespace zodazador::async
