#include "tunnel/src/agent/relay.hpp"

#include <fmt/format.h>

#include <asio/connect.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <span>
#include <system_error>

#include "base/src/async/deadline.hpp"
#include "base/src/async/stop_signal.hpp"

namespace zodazador::agent {

namespace {

// The target's socket is in non-blocking mode and is tried before it is waited for: a local
// target mostly has room or bytes at once, and an operation that completes in place saves the
// runtime a hand-off between its threads for every buffer.
bool would_block(const std::error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

asio::awaitable<std::error_code> write_all(asio::ip::tcp::socket& target,
                                           std::span<const uint8_t> bytes) {
  std::error_code ec;
  while (!bytes.empty()) {
    size_t n = target.write_some(asio::buffer(bytes.data(), bytes.size()), ec);
    if (would_block(ec)) {
      ec = {};
      co_await target.async_wait(asio::ip::tcp::socket::wait_write,
                                 asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return ec;
      continue;
    }
    if (ec) co_return ec;
    bytes = bytes.subspan(n);
  }
  co_return ec;
}

// Both ends may complete in place for a long while; a direction lets the tunnel's other tasks
// (the other direction, the withdrawal watch, a cancellation) in after this many buffers.
constexpr int kBuffersPerTurn = 16;

// False when the direction was cancelled meanwhile: it stops without starting another operation.
asio::awaitable<bool> take_turns(int& buffers) {
  if (++buffers >= kBuffersPerTurn) {
    buffers = 0;
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  }
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() == asio::cancellation_type::none;
}

asio::awaitable<size_t> read_some(asio::ip::tcp::socket& target, std::span<uint8_t> buf,
                                  std::error_code& ec) {
  while (true) {
    size_t n = target.read_some(asio::buffer(buf.data(), buf.size()), ec);
    if (!would_block(ec)) co_return n;
    ec = {};
    co_await target.async_wait(asio::ip::tcp::socket::wait_read,
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return 0;
  }
}

// Each direction tells whether it ended normally (its source ended and the end was passed on);
// false on any failure, cancellation included. Nothing here throws: a relay must always end.
asio::awaitable<bool> device_to_target(CountedStream device, asio::ip::tcp::socket& target) {
  uint8_t buf[kRelayBuffer];
  int buffers = 0;
  while (true) {
    if (!co_await take_turns(buffers)) co_return false;
    auto n = co_await device.recv.read_some(buf);
    if (!n) co_return false;
    if (*n == 0) {
      std::error_code ec;
      target.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
      co_return true;
    }
    device.rx.fetch_add(*n, std::memory_order_relaxed);
    if (co_await write_all(target, {buf, *n})) co_return false;
  }
}

asio::awaitable<bool> target_to_device(CountedStream device, asio::ip::tcp::socket& target) {
  uint8_t buf[kRelayBuffer];
  int buffers = 0;
  while (true) {
    if (!co_await take_turns(buffers)) co_return false;
    std::error_code ec;
    size_t n = co_await read_some(target, buf, ec);
    if (ec == asio::error::eof) co_return device.send.finish().has_value();
    if (ec) co_return false;
    auto w = co_await device.send.write({buf, n});
    if (!w) co_return false;
    device.tx.fetch_add(n, std::memory_order_relaxed);
  }
}

// The two directions of one relay: the first that fails ends the relay; one that ends normally
// waits for the other.
struct Legs {
  std::atomic<int> ended{0};
  async::StopSignal both_ended;
};

asio::awaitable<void> leg(asio::awaitable<bool> direction, std::shared_ptr<Legs> legs) {
  if (!co_await std::move(direction)) co_return;
  if (legs->ended.fetch_add(1) == 1) {
    legs->both_ended.fire();
    co_return;
  }
  try {
    co_await legs->both_ended.wait();
  } catch (const std::system_error&) {
    // Cancelled: the other direction failed, or the relay itself was stopped.
  }
}

}  // namespace

asio::awaitable<Result<asio::ip::tcp::socket>> connect_target(asio::ip::tcp::endpoint target,
                                                              std::chrono::seconds timeout,
                                                              async::Sleeper& sleeper) {
  auto ex = co_await asio::this_coro::executor;
  auto socket = std::make_shared<asio::ip::tcp::socket>(ex);
  auto attempt = [](std::shared_ptr<asio::ip::tcp::socket> s,
                    asio::ip::tcp::endpoint to) -> asio::awaitable<std::error_code> {
    std::error_code ec;
    co_await s->async_connect(to, asio::redirect_error(asio::use_awaitable, ec));
    // Cancelled by the deadline: let the race see the cancellation, not an outcome.
    if (ec == asio::error::operation_aborted) throw std::system_error(ec);
    co_return ec;
  };
  auto r = co_await async::with_deadline(attempt(socket, target), timeout, sleeper);
  if (!r) {
    if (r.error().find<async::TimedOut>())
      co_return fail(Error::typed(std::make_error_code(std::errc::timed_out),
                                  fmt::format("no answer within {} s", timeout.count())));
    co_return fail(std::move(r.error()));
  }
  if (*r) co_return fail(Error::typed(*r, r->message()));
  co_return std::move(*socket);
}

asio::awaitable<void> relay_tcp(CountedStream device, asio::ip::tcp::socket& target) {
  using namespace asio::experimental::awaitable_operators;
  std::error_code ec;
  target.non_blocking(true, ec);
  if (ec) co_return;
  auto legs = std::make_shared<Legs>();
  co_await (leg(device_to_target(device, target), legs) ||
            leg(target_to_device(device, target), legs));
}

}  // namespace zodazador::agent
