#pragma once
// One binding's endpoint side without a network: settings on virtual time, a fake resolver,
// a pass verifier with one portal key, and device connections from the in-memory fake, each
// served by the connection task.

#include <gtest/gtest.h>

#include <asio.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/src/async/blocking_pool.hpp"
#include "base/src/codec.hpp"
#include "base/src/crypto.hpp"
#include "base/src/log.hpp"
#include "testing/support/async.hpp"
#include "testing/support/capture_sink.hpp"
#include "testing/support/fake_p2p.hpp"
#include "testing/support/pass_signer.hpp"
#include "testing/support/virtual_time.hpp"
#include "tunnel/src/agent/accept.hpp"
#include "tunnel/src/agent/connection.hpp"
#include "tunnel/src/agent/settings.hpp"
#include "tunnel/src/agent/stream.hpp"
#include "tunnel/src/pass.hpp"
#include "tunnel/src/proto.hpp"
#include "tunnel/src/tunnels.hpp"
#include "tunnel/tests/io_fixture.hpp"

namespace zodazador::agent {

class AgentFixture : public IoFixture {
 protected:
  AgentFixture() {
    portal_ = crypto::generate_seed().value();
    auto agent_key = crypto::public_key(crypto::generate_seed().value()).value();
    agent_id_ = hex::encode(agent_key);
    verifier_ = std::make_shared<pass::PassVerifier>();
    verifier_->keys = {crypto::public_key(portal_).value()};
    verifier_->id = agent_id_;
    verifier_->replay = std::make_shared<pass::ReplayCache>();
    device_id_.fill(0x5a);
    device_text_ = hex::encode(device_id_);

    table_ = tunnels::new_table(vt_);
    settings_ = std::make_shared<AgentSettings>();
    settings_->tunnels = table_;
    settings_->clock = vt_;
    settings_->sleeper = vt_;
    settings_->lookup.pool = pool_;
    // Lookups keep their budget in real time (they finish at once here), so that every sleeper
    // in virtual time belongs to the stream tasks and the tests can tell what waits.
    settings_->lookup.sleeper = std::make_shared<async::RealSleeper>();
    settings_->lookup.lookup =
        [names = names_](const std::string& host) -> Result<std::vector<asio::ip::address>> {
      auto it = names->find(host);
      if (it == names->end()) return fail("Host not found");
      return it->second;
    };
    log::set_level(log::Level::Debug);
  }

  ~AgentFixture() override {
    // Everything the test started must end before the objects it uses go away.
    for (auto& c : devices_) c->close(0, "");
    finish();
    devices_.clear();
    log::set_level(log::Level::Info);
  }

  // The portal's claims for a pass to `tgt`, valid now for two minutes.
  pass::PassClaims claims(pass::Target tgt, bool ses = false) {
    pass::PassClaims c;
    c.sub = "alice@example.org";
    c.aud = agent_id_;
    c.node = device_text_;
    c.db = 3;
    c.cid = 42;
    c.tgt = std::move(tgt);
    c.jti = "jti-" + std::to_string(++jti_);
    c.iat = vt_->unix_now();
    c.exp = c.iat + 120;
    c.ses = ses;
    return c;
  }
  std::string mint(const pass::PassClaims& c) {
    return test::mint_pass(c, portal_, agent_id_).value();
  }
  std::string pass_to(pass::Target tgt, bool ses = false) {
    return mint(claims(std::move(tgt), ses));
  }
  // A pass to `tgt` that expired past the clock skew allowed.
  std::string expired_pass_to(pass::Target tgt) {
    auto c = claims(std::move(tgt));
    c.iat -= 200;
    c.exp = vt_->unix_now() - 61;
    return mint(c);
  }

  // An open frame body.
  static std::string frame(std::string_view pass, std::optional<std::string> kind = std::nullopt,
                           std::optional<proto::Dest> to = std::nullopt) {
    nlohmann::json j = {{"pass", pass}};
    if (kind) j["kind"] = *kind;
    if (to) j["to"] = {{"host", to->host}, {"port", to->port}};
    return j.dump();
  }

  // A device connection whose agent side runs the connection task.
  std::shared_ptr<p2p::fake::FakeConnection> connect(std::string alpn = "zodazador/2") {
    p2p::fake::Options o;
    o.alpn = std::move(alpn);
    o.client_id = device_id_;
    auto pair = p2p::fake::connection_pair(o);
    devices_.push_back(pair.client);
    agent_side_ = pair.server;
    asio::co_spawn(io_, serve_connection(pair.server, verifier_, settings_, remotes_),
                   asio::detached);
    return pair.client;
  }

  // Opens a stream on the device side and sends one open frame (the body with its prefix).
  p2p::BiStream open(p2p::Connection& device, std::string_view body) {
    return await([](p2p::Connection& d, std::string b) -> asio::awaitable<p2p::BiStream> {
      auto s = co_await d.open_bi();
      if (!s) throw std::runtime_error(s.error().to_string());
      auto prefix = proto::length_prefix(static_cast<uint32_t>(b.size()));
      if (!co_await s->send->write(prefix)) throw std::runtime_error("write prefix");
      if (!co_await s->send->write(bytes(b))) throw std::runtime_error("write body");
      co_return std::move(*s);
    }(device, std::string(body)));
  }

  // A stream that sends half a length prefix and then nothing: it waits for its pass.
  p2p::BiStream waiting_stream(p2p::Connection& device) {
    return await([](p2p::Connection& d) -> asio::awaitable<p2p::BiStream> {
      auto s = co_await d.open_bi();
      uint8_t half_prefix[2] = {0, 0};
      if (!s || !co_await s->send->write(half_prefix)) throw std::runtime_error("open stream");
      co_return std::move(*s);
    }(device));
  }

  // The next answer frame's body, or "error: ..." when the stream ended or failed first.
  std::string answer(p2p::RecvStream& recv) {
    return await([](p2p::RecvStream& r) -> asio::awaitable<std::string> {
      uint8_t prefix[4];
      auto got = co_await r.read_exact(prefix);
      if (!got) co_return "error: " + got.error().to_string();
      uint32_t n = uint32_t(prefix[0]) << 24 | uint32_t(prefix[1]) << 16 |
                   uint32_t(prefix[2]) << 8 | prefix[3];
      std::string body(n, '\0');
      got = co_await r.read_exact({reinterpret_cast<uint8_t*>(body.data()), n});
      if (!got) co_return "error: " + got.error().to_string();
      co_return body;
    }(recv));
  }

  // The connection closed, and how (waits for it).
  std::optional<p2p::ConnectionClosed> closed_reason(p2p::Connection& c) {
    settle([&] { return c.close_reason().has_value(); });
    return c.close_reason();
  }

  std::shared_ptr<async::BlockingPool> pool_ = std::make_shared<async::BlockingPool>();
  std::shared_ptr<std::map<std::string, std::vector<asio::ip::address>>> names_ =
      std::make_shared<std::map<std::string, std::vector<asio::ip::address>>>();
  Seed portal_;
  std::string agent_id_;
  std::shared_ptr<pass::PassVerifier> verifier_;
  p2p::EndpointId device_id_{};
  std::string device_text_;
  std::shared_ptr<tunnels::Tunnels> table_;
  std::shared_ptr<AgentSettings> settings_;
  std::shared_ptr<RemoteTable> remotes_ = std::make_shared<RemoteTable>();
  std::shared_ptr<log::CaptureSink> logs_ = std::make_shared<log::CaptureSink>();
  log::ScopedSink scoped_logs_{logs_};
  std::vector<std::shared_ptr<p2p::fake::FakeConnection>> devices_;
  // The agent's side of the newest connection (a weak hold: the connection task owns it).
  std::weak_ptr<p2p::fake::FakeConnection> agent_side_;
  int jti_ = 0;
};

}  // namespace zodazador::agent
