#include "tunnel/src/agent/relay.hpp"

#include <fmt/format.h>

#include <asio/connect.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <system_error>

#include "base/src/async/deadline.hpp"
#include "base/src/async/stop_signal.hpp"

namespace zodazador::agent {

namespace {

// Each direction tells whether it ended normally (its source ended and the end was passed on);
// false on any failure, cancellation included. Nothing here throws: a relay must always end.
asio::awaitable<bool> device_to_target(CountedStream device, asio::ip::tcp::socket& target) {
  uint8_t buf[kRelayBuffer];
  while (true) {
    auto n = co_await device.recv.read_some(buf);
    if (!n) co_return false;
    if (*n == 0) {
      std::error_code ec;
      target.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
      co_return true;
    }
    device.rx.fetch_add(*n, std::memory_order_relaxed);
    std::error_code ec;
    co_await asio::async_write(target, asio::buffer(buf, *n),
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return false;
  }
}

asio::awaitable<bool> target_to_device(CountedStream device, asio::ip::tcp::socket& target) {
  uint8_t buf[kRelayBuffer];
  while (true) {
    std::error_code ec;
    size_t n = co_await target.async_read_some(asio::buffer(buf),
                                               asio::redirect_error(asio::use_awaitable, ec));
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
  auto legs = std::make_shared<Legs>();
  co_await (leg(device_to_target(device, target), legs) ||
            leg(target_to_device(device, target), legs));
}

}  // namespace zodazador::agent
