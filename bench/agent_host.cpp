// zodazador-bench-agent: a binding's endpoint in a process of its own, started through the
// product's endpoint factory, for the benchmarks to measure against. It binds 127.0.0.1 (or the
// address given) on an ephemeral port, prints "listening ADDRESS:PORT" and serves until SIGTERM
// or SIGINT, then closes the endpoint through its handle.
//
//   zodazador-bench-agent --folder DIR --portal-key HEX [--threads N] [--retry-always]
//                         [--bind ADDRESS] [--relay URL --relay-port N --relay-ca FILE]
//                         [--handshake-places N] [--gateway ENTRY]... [--never-resolve SUFFIX]
//                         [--name-at NAME=ADDRESS]
//
// DIR holds the binding's agent.key, read as the service reads it. With --relay the endpoint
// keeps a connection to that relay (its address discovery on the port given, its certificate
// from the authority in FILE). With --gateway the binding serves in mode gateway with those
// allow-list entries. Names that end in --never-resolve SUFFIX get no answer for 30 s and then
// fail, the way a resolver whose name servers never answer does; --name-at NAME is answered with
// ADDRESS at once; other names go to the system's.

#include <CLI/CLI.hpp>
#include <asio.hpp>
#include <future>
#include <iostream>
#include <thread>

#include "agent/src/files/state.hpp"
#include "agent/src/supervisor/endpoint.hpp"
#include "base/src/async/runtime.hpp"
#include "platform/src/net.hpp"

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
  bool retry_always = false;
  app.add_flag("--retry-always", retry_always,
               "validate every client's address by a Retry, not only under load");
  std::string bind_at = "127.0.0.1";
  app.add_option("--bind", bind_at, "the address to serve on");
  std::string relay_url, relay_ca;
  uint16_t relay_port = zz::p2p::kRelayQuicPort;
  app.add_option("--relay", relay_url, "a relay to be reachable through");
  app.add_option("--relay-port", relay_port, "the relay's address discovery port");
  app.add_option("--relay-ca", relay_ca, "the authority that signed the relay's certificate");
  size_t handshake_places = 0;
  app.add_option("--handshake-places", handshake_places,
                 "incoming handshakes in flight (0: the endpoint's default)");
  std::vector<std::string> gateway;
  app.add_option("--gateway", gateway, "serve in mode gateway with this allow-list entry");
  std::string never_resolve;
  app.add_option("--never-resolve", never_resolve, "names ending so get no answer for 30 s");
  std::string name_at;
  app.add_option("--name-at", name_at, "NAME=ADDRESS: a name looked up at once");
  CLI11_PARSE(app, argc, argv);
  std::error_code bad;
  auto at = asio::ip::make_address(bind_at, bad);
  if (bad) return std::cerr << "not an address: " << bind_at << "\n", 2;

  auto key = zz::files::read_agent_key(folder);
  if (!key) return std::cerr << key.error().to_string() << "\n", 2;
  if (!*key) return std::cerr << "no agent.key in " << folder << "\n", 2;

  zz::async::Runtime runtime(threads);
  auto loopback = asio::ip::make_address("127.0.0.1");
  zz::supervisor::AgentFactoryOptions options;
  // Nothing here needs the public name servers; point the resolver's public layer at a port on
  // loopback where nothing answers.
  options.name_servers = {{loopback, 9, false}};
  std::string name;
  asio::ip::address name_address;
  if (auto eq = name_at.find('='); eq != std::string::npos) {
    name = name_at.substr(0, eq);
    name_address = asio::ip::make_address(name_at.substr(eq + 1), bad);
    if (bad) return std::cerr << "not NAME=ADDRESS: " << name_at << "\n", 2;
  } else if (!name_at.empty()) {
    return std::cerr << "not NAME=ADDRESS: " << name_at << "\n", 2;
  }
  if (!never_resolve.empty() || !name.empty()) {
    options.target_lookup =
        [never_resolve, name,
         name_address](const std::string& host) -> zz::Result<std::vector<asio::ip::address>> {
      if (!name.empty() && host == name) return std::vector<asio::ip::address>{name_address};
      if (!never_resolve.empty() && host.ends_with(never_resolve)) {
        std::this_thread::sleep_for(std::chrono::seconds(30));
        return zz::fail("no answer from the name servers");
      }
      return zz::platform::system_lookup(host);
    };
  }
  options.bind = [=](asio::any_io_executor ex, zz::p2p::EndpointConfig config)
      -> asio::awaitable<zz::Result<std::shared_ptr<zz::p2p::Endpoint>>> {
    config.bind = {{at, 0}};
    if (retry_always) config.limits.retry_above_handshakes = 0;
    if (handshake_places > 0) config.limits.max_handshakes = handshake_places;
    if (!relay_url.empty()) {
      config.relays = {{relay_url, relay_port}};
      config.relay.ca_file = relay_ca;
    }
    auto endpoint = co_await zz::p2p::Endpoint::bind(ex, std::move(config));
    if (endpoint) std::cout << "listening " << (*endpoint)->local_endpoints().at(0) << std::endl;
    co_return endpoint;
  };
  zz::supervisor::AgentEndpointFactory factory(std::move(options));
  zz::supervisor::EndpointSettings settings;
  settings.mode = gateway.empty() ? zz::files::BindingMode::Self : zz::files::BindingMode::Gateway;
  settings.allow = gateway;
  settings.signing_keys = {{"bench", portal_key}};

  int status = 0;
  std::unique_ptr<zz::supervisor::EndpointHandle> handle;
  auto ex = runtime.executor();
  asio::signal_set signals(ex, SIGINT, SIGTERM);
  auto table = zz::tunnels::new_table();
  std::promise<void> done;
  asio::co_spawn(
      ex,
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
      [&](std::exception_ptr) { done.set_value(); });
  done.get_future().wait();
  runtime.stop();
  return status;
}
