// The echo targets on a runtime of several threads, as the end-to-end tests drive them.
#include "testing/support/echo.hpp"

#include <gtest/gtest.h>

#include <asio.hpp>
#include <thread>

#include "testing/support/async.hpp"

namespace zodazador::test {
namespace {

// Stopped while their clients go: a stop that closed sockets beside their connections' tasks
// (which ThreadSanitizer reports) could leave the runtime's reactor with a socket's state mixed
// up with another's.
TEST(Echo, TargetsGoWhileTheirClientsDoOnAnyThread) {
  // Three threads on one context, joined however the test ends.
  struct Runtime {
    asio::io_context io;
    std::vector<std::thread> threads;
    Runtime() {
      for (int i = 0; i < 3; ++i)
        threads.emplace_back([this] {
          auto work = asio::make_work_guard(io);
          io.run();
        });
    }
    ~Runtime() {
      io.stop();
      for (auto& t : threads) t.join();
    }
  } runtime;
  auto& io = runtime.io;
  asio::io_context client_io;
  for (int round = 0; round < 500; ++round) {
    auto tcp = std::make_unique<TcpEcho>(io.get_executor());
    auto udp = std::make_unique<UdpEcho>(
        io.get_executor(), asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    run(client_io, [&]() -> asio::awaitable<void> {
      std::vector<asio::ip::tcp::socket> clients;
      for (int c = 0; c < 3; ++c) {
        auto& s = clients.emplace_back(client_io);
        std::error_code ec;
        auto with_ec = asio::redirect_error(asio::use_awaitable, ec);
        co_await s.async_connect(tcp->endpoint(), with_ec);
        if (!ec) co_await asio::async_write(s, asio::buffer("ping", 4), with_ec);
        char back[4] = {};
        if (!ec) co_await asio::async_read(s, asio::buffer(back), with_ec);
        EXPECT_FALSE(ec) << "round " << round << ": " << ec.message();
        CO_ASSERT(!ec);
        EXPECT_EQ(std::string(back, 4), "ping");
      }
      asio::ip::udp::socket datagrams(client_io, {asio::ip::make_address("127.0.0.1"), 0});
      for (int d = 0; d < 3; ++d)
        co_await datagrams.async_send_to(asio::buffer("ping", 4), udp->endpoint(),
                                         asio::use_awaitable);
    }());
    if (HasFailure()) return;
    tcp.reset();
    udp.reset();
  }
}

}  // namespace
}  // namespace zodazador::test
