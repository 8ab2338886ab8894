// zodazador-device: a test device for an agent endpoint. It dials the agent by id and UDP
// address (or by id alone through a relay URL: --relay URL [--relay-ca FILE]), mints its own passes
// with a portal signing key read from a file, and forwards a local TCP port through tunnels the way
// `ssh -L` does, so that ordinary clients (curl, iperf3, ssh) can reach the agent's targets through
// it.
//
//   zodazador-device --agent-id ID --agent 127.0.0.1:7842 --portal-key-file portal.key
//       forward --listen 127.0.0.1:8080 --target 127.0.0.1:80 --proto web --session
//
// Once listening it prints "forwarding ADDRESS:PORT" on a line of its own, then "path relay" or
// "path direct" whenever the connection's selected path changes, and runs until SIGINT or
// SIGTERM.

#include <CLI/CLI.hpp>
#include <asio.hpp>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>

#include "base/src/codec.hpp"
#include "base/src/secret.hpp"
#include "base/src/text.hpp"
#include "testing/device/device.hpp"

namespace zz = zodazador;
namespace device = zodazador::device;

namespace {

// A key file holds a 32-byte Ed25519 seed as 64 hex digits; surrounding white space is ignored.
// Keys come from files so that they never show in the process list.
zz::Result<zz::Seed> read_seed_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return zz::fail("cannot open " + path);
  zz::WipedText text(std::string(std::istreambuf_iterator<char>(in), {}));
  auto trimmed = zz::text::trim(text.view());
  auto bytes = zz::hex::decode(trimmed);
  if (!bytes || bytes->size() != 32) {
    if (bytes) zz::secure_wipe(bytes->data(), bytes->size());
    return zz::fail(path + " does not hold a 32-byte key as 64 hex digits");
  }
  auto seed = zz::Seed::from(*bytes);
  zz::secure_wipe(bytes->data(), bytes->size());
  return seed;
}

// Prints the connection's selected path whenever it changes, until the connection ends.
asio::awaitable<void> show_path(std::shared_ptr<zz::p2p::Connection> connection) {
  asio::steady_timer tick(co_await asio::this_coro::executor);
  std::string shown;
  // Each check holds the connection only for that moment: a closed link ends the watch.
  std::weak_ptr<zz::p2p::Connection> watched = connection;
  connection.reset();
  while (auto c = watched.lock()) {
    std::string now;
    for (const auto& p : c->paths())
      if (p.selected) now = p.kind == zz::p2p::PathKind::Relay ? "relay" : "direct";
    c.reset();
    if (!now.empty() && now != shown) {
      shown = now;
      std::cout << "path " << now << std::endl;
    }
    tick.expires_after(std::chrono::milliseconds(100));
    std::error_code ec;
    co_await tick.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
  }
}

struct Options {
  std::string agent_id;
  std::string agent;
  std::string relay;
  std::string relay_ca;
  std::string protocol{device::kProtocol2};
  std::string portal_key_file;
  std::string device_key_file;
  device::PassOrder order;
  std::string listen = "127.0.0.1:0";
  std::string target;
  std::string to;
  std::string who;
};

int run_forward(const Options& o) {
  auto agent_id = device::parse_endpoint_id(o.agent_id);
  if (!agent_id) return std::cerr << "--agent-id: " << agent_id.error().to_string() << "\n", 2;
  if (o.agent.empty() == o.relay.empty())
    return std::cerr << "give the agent's address (--agent) or a relay (--relay)\n", 2;
  auto target = device::parse_host_port(o.target);
  if (!target) return std::cerr << "--target: " << target.error().to_string() << "\n", 2;
  auto listen = device::parse_host_port(o.listen);
  if (!listen) return std::cerr << "--listen: " << listen.error().to_string() << "\n", 2;
  std::optional<zz::proto::Dest> to;
  if (!o.to.empty()) {
    auto t = device::parse_host_port(o.to);
    if (!t) return std::cerr << "--to: " << t.error().to_string() << "\n", 2;
    to = zz::proto::Dest{t->host, t->port};
  }
  std::error_code ec;
  asio::ip::udp::endpoint agent_at;
  if (!o.agent.empty()) {
    auto agent = device::parse_host_port(o.agent);
    if (!agent) return std::cerr << "--agent: " << agent.error().to_string() << "\n", 2;
    auto agent_address = asio::ip::make_address(agent->host, ec);
    if (ec) return std::cerr << "--agent: the agent's address is an IP address\n", 2;
    agent_at = {agent_address, agent->port};
  }
  auto listen_address = asio::ip::make_address(listen->host, ec);
  if (ec) return std::cerr << "--listen: the address to listen on is an IP address\n", 2;
  auto portal_key = read_seed_file(o.portal_key_file);
  if (!portal_key) return std::cerr << portal_key.error().to_string() << "\n", 2;
  device::DeviceOptions device_options;
  if (!o.device_key_file.empty()) {
    auto key = read_seed_file(o.device_key_file);
    if (!key) return std::cerr << key.error().to_string() << "\n", 2;
    device_options.key = std::move(*key);
  }
  if (!o.relay.empty()) {
    device_options.relay_urls = {o.relay};
    if (!o.relay_ca.empty()) device_options.relay.ca_file = o.relay_ca;
  }

  asio::io_context io;
  asio::ip::tcp::acceptor listener(io);
  asio::ip::tcp::endpoint at(listen_address, listen->port);
  listener.open(at.protocol(), ec);
  if (!ec) listener.set_option(asio::ip::tcp::acceptor::reuse_address(true), ec);
  if (!ec) listener.bind(at, ec);
  if (!ec) listener.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::cerr << "listen on " << o.listen << ": " << ec.message() << "\n", 1;

  int status = 0;
  std::shared_ptr<device::Device> running;
  asio::signal_set signals(io, SIGINT, SIGTERM);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto dev = co_await device::Device::start(io.get_executor(), std::move(device_options));
        if (!dev) {
          std::cerr << dev.error().to_string() << "\n";
          status = 1;
          io.stop();
          co_return;
        }
        running = *dev;
        // Two plain statements: g++ 12 mishandles a co_await in each arm of a conditional.
        zz::Result<std::shared_ptr<device::AgentLink>> link = zz::fail("not dialled");
        if (o.relay.empty()) {
          link = co_await (*dev)->connect(agent_at, *agent_id, o.protocol);
        } else {
          link = co_await (*dev)->connect_via_relay(o.relay, *agent_id, o.protocol);
        }
        if (!link) {
          std::cerr << link.error().to_string() << "\n";
          status = 1;
          io.stop();
          co_return;
        }
        device::PassMinter minter(std::move(*portal_key), o.agent_id, (*dev)->id_text());
        device::PassOrder order = o.order;
        if (!o.who.empty()) order.who = o.who;
        order.target.host = target->host;
        order.target.port = target->port;
        // A session pass is minted once and shown again on every connection; other passes are
        // single use, so each connection gets its own.
        std::optional<std::string> session_pass;
        auto next_open = [&, to]() -> zz::Result<zz::proto::Open> {
          if (order.session && session_pass)
            return zz::proto::Open{std::nullopt, *session_pass, to};
          auto pass = minter.mint(order);
          if (!pass) return zz::fail(std::move(pass.error()));
          if (order.session) session_pass = *pass;
          return zz::proto::Open{std::nullopt, std::move(*pass), to};
        };
        auto report = [](const zz::Error& e) { std::cerr << "tunnel: " << e.to_string() << "\n"; };
        std::cout << "forwarding " << listener.local_endpoint() << std::endl;
        asio::co_spawn(io, show_path((*link)->connection()), asio::detached);
        co_await device::forward(listener, *link, next_open, report);
      },
      asio::detached);
  // A stop closes the listener and the device's endpoint (its connection with it), so that the
  // agent hears of the end and nothing is left behind.
  signals.async_wait([&](const std::error_code&, int) {
    std::error_code ignored;
    listener.close(ignored);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          if (running) co_await running->close();
        },
        [&](std::exception_ptr) { io.stop(); });
  });
  io.run();
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  CLI::App app{"A test device for a ZODAZador agent endpoint."};
  app.add_option("--agent-id", o.agent_id, "the agent id (64 lowercase hex characters)")
      ->required();
  app.add_option("--agent", o.agent, "the agent endpoint's UDP address, ADDRESS:PORT");
  app.add_option("--relay", o.relay, "reach the agent by its id through this relay URL instead");
  app.add_option("--relay-ca", o.relay_ca, "a PEM file of the relay's certificate authority")
      ->check(CLI::ExistingFile);
  app.add_option("--protocol", o.protocol, "the protocol name offered")
      ->check(CLI::IsMember({std::string(device::kProtocol2), std::string(device::kProtocol1)}));
  app.add_option("--portal-key-file", o.portal_key_file,
                 "a file holding the portal signing key's seed as 64 hex digits")
      ->required()
      ->check(CLI::ExistingFile);
  app.add_option("--device-key-file", o.device_key_file,
                 "a file holding this device's key seed as 64 hex digits (default: a new key)")
      ->check(CLI::ExistingFile);
  app.add_option("--sub", o.order.sub, "the pass's subject");
  app.add_option("--who", o.who, "the name the pass shows as the tunnel's user");
  app.add_option("--db", o.order.db, "the pass's database id");
  app.add_option("--cid", o.order.cid, "the pass's connection id");
  app.add_option("--lifetime", o.order.lifetime, "seconds from a pass's issue to its expiry")
      ->check(CLI::Range(0, 300));

  auto* fwd = app.add_subcommand("forward", "forward a local TCP port through tunnels");
  fwd->add_option("--listen", o.listen, "where to listen, ADDRESS:PORT (default 127.0.0.1:0)");
  fwd->add_option("--target", o.target, "the target the pass names, HOST:PORT")->required();
  fwd->add_option("--proto", o.order.target.proto, "the pass's connection type")
      ->default_val("tcp");
  fwd->add_flag("--session", o.order.session, "one session pass for every connection (web, ftp)");
  fwd->add_option("--to", o.to, "a target the device names itself, HOST:PORT (protocol 2)");
  app.require_subcommand(1);

  CLI11_PARSE(app, argc, argv);
  return run_forward(o);
}
