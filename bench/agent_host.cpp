// zodazador-bench-agent: a binding's endpoint in a process of its own, started through the
// product's endpoint factory, for the benchmarks to measure against. It binds 127.0.0.1 on an
// ephemeral port, prints "listening 127.0.0.1:PORT" and serves until SIGTERM or SIGINT, then
// closes the endpoint through its handle.
//
//   zodazador-bench-agent --folder DIR --portal-key HEX [--threads N]
//
// DIR holds the binding's agent.key, read as the service reads it.

#include <CLI/CLI.hpp>
#include <asio.hpp>
#include <iostream>
#include <thread>

#include "agent/src/files/state.hpp"
#include "agent/src/supervisor/endpoint.hpp"

namespace zz = zodazador;

int main(int argc, char** argv) {
  std::string folder, portal_key;
  int threads = 2;
  CLI::App app{"A binding's endpoint for the benchmarks."};
  app.add_option("--folder", folder, "the binding's folder, holding agent.key")
      ->required()
      ->check(CLI::ExistingDirectory);
  app.add_option("--portal-key", portal_key, "the portal signing key (public) in hex")->required();
  app.add_option("--threads", threads, "runtime threads")->check(CLI::Range(1, 64));
  CLI11_PARSE(app, argc, argv);

  auto key = zz::files::read_agent_key(folder);
  if (!key) return std::cerr << key.error().to_string() << "\n", 2;
  if (!*key) return std::cerr << "no agent.key in " << folder << "\n", 2;

  asio::io_context io;
  auto loopback = asio::ip::make_address("127.0.0.1");
  zz::supervisor::AgentFactoryOptions options;
  // Nothing here needs the public name servers; point the resolver's public layer at a port on
  // loopback where nothing answers.
  options.name_servers = {{loopback, 9, false}};
  options.bind = [loopback](asio::any_io_executor ex, zz::p2p::EndpointConfig config)
      -> asio::awaitable<zz::Result<std::shared_ptr<zz::p2p::Endpoint>>> {
    config.bind = {{loopback, 0}};
    auto endpoint = co_await zz::p2p::Endpoint::bind(ex, std::move(config));
    if (endpoint) std::cout << "listening " << (*endpoint)->local_endpoints().at(0) << std::endl;
    co_return endpoint;
  };
  zz::supervisor::AgentEndpointFactory factory(std::move(options));
  zz::supervisor::EndpointSettings settings;
  settings.mode = "self";
  settings.signing_keys = {{"bench", portal_key}};

  int status = 0;
  std::unique_ptr<zz::supervisor::EndpointHandle> handle;
  asio::signal_set signals(io, SIGINT, SIGTERM);
  auto table = zz::tunnels::new_table();
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto started = co_await factory.start(**key, settings, table);
        if (!started) {
          std::cerr << started.error().to_string() << "\n";
          status = 1;
          signals.cancel();
          co_return;
        }
        handle = std::move(*started);
        co_await signals.async_wait(asio::use_awaitable);
        co_await handle->close();
        handle.reset();
      },
      [&](std::exception_ptr) { io.stop(); });

  std::vector<std::thread> pool;
  for (int i = 1; i < threads; ++i) pool.emplace_back([&] { io.run(); });
  io.run();
  for (auto& t : pool) t.join();
  return status;
}
