/*
 * Runs a coroutine on the caller's io_context until it finishes or a scaled deadline passes, and
 * turns a thrown exception or a time-out into an error Result.
 */
#pragma once
#include <asio/co_spawn.hpp>
#include <optional>

#include "testing/support/time_scale.hpp"

namespace zodazador::test {

template <class T>
Result<T> run_for(asio::io_context& io, asio::awaitable<Result<T>> op,
                  std::chrono::milliseconds limit) {
  // out is shared with the completion handler, so a completion that comes after a time-out still
  // writes to live memory.
  auto out = std::make_shared<std::optional<Result<T>>>();
  asio::co_spawn(io, std::move(op), [out](std::exception_ptr e, Result<T> r) {
    if (e) {
      *out = fail("the operation threw");
    } else {
      *out = std::move(r);
    }
  });
  auto until = std::chrono::steady_clock::now() + scaled(limit);
  // Runs in 10 ms slices. restart comes before each slice because run_for leaves the context
  // stopped once it runs out of work.
  while (!*out && std::chrono::steady_clock::now() < until) {
    io.restart();
    io.run_for(std::chrono::milliseconds(10));
  }
  if (!*out) return fail("timed out");
  return std::move(**out);
}

}  // namespace zodazador::test
