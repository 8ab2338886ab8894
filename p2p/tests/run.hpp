#pragma once
// Runs a test body written as a coroutine to its end on a fresh io_context.

#include <gtest/gtest.h>

#include <asio.hpp>
#include <atomic>
#include <exception>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "p2p/src/connection.hpp"

namespace zodazador::p2p::testing {

inline void run(asio::io_context& io, asio::awaitable<void> body) {
  std::exception_ptr failure;
  bool done = false;
  asio::co_spawn(io, std::move(body), [&](std::exception_ptr e) {
    failure = e;
    done = true;
  });
  io.run();
  io.restart();
  ASSERT_TRUE(done) << "the test body never finished";
  if (failure) std::rethrow_exception(failure);
}

// Runs `body` with `threads` threads on `io`; stops the context once the body ends (sockets of
// endpoints the body did not close would otherwise keep it running).
inline void run_threads(asio::io_context& io, asio::awaitable<void> body, int threads) {
  std::exception_ptr failure;
  std::atomic<bool> done{false};
  asio::co_spawn(io, std::move(body), [&](std::exception_ptr e) {
    failure = e;
    done = true;
    io.stop();
  });
  std::vector<std::thread> pool;
  for (int i = 1; i < threads; ++i) pool.emplace_back([&] { io.run(); });
  io.run();
  for (auto& t : pool) t.join();
  io.restart();
  ASSERT_TRUE(done) << "the test body never finished";
  if (failure) std::rethrow_exception(failure);
}

inline std::string text(std::span<const uint8_t> b) { return {b.begin(), b.end()}; }
inline std::span<const uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Reads until the peer finishes the stream; an error text in place of the data on failure.
inline asio::awaitable<std::string> read_all(RecvStream& r) {
  std::string out;
  uint8_t buf[4096];
  while (true) {
    auto n = co_await r.read_some(buf);
    if (!n) co_return "error: " + n.error().to_string();
    if (*n == 0) co_return out;
    out.append(reinterpret_cast<char*>(buf), *n);
  }
}

}  // namespace zodazador::p2p::testing

// Stops a coroutine test body when a condition fails.
#define CO_ASSERT(cond)                            \
  do {                                             \
    if (!(cond)) {                                 \
      ADD_FAILURE() << "assertion failed: " #cond; \
      co_return;                                   \
    }                                              \
  } while (0)
