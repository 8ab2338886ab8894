#pragma once
// Driving coroutines from tests: start one and look at what became of it, and run an io_context
// on the test thread until something holds.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <variant>

namespace asio {
class io_context;
}

namespace zodazador::testing {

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

// Runs `io` on this thread until `done()` holds; false after `limit` (a failing test only).
bool run_until(asio::io_context& io, const std::function<bool()>& done,
               std::chrono::milliseconds limit = std::chrono::milliseconds(2000));

}  // namespace zodazador::testing
