/*
 * Exercises the agent's stream handler end to end through AgentFixture. A device on a fake
 * connection opens a stream, sends an open frame carrying a pass, and reads back a length-prefixed
 * JSON answer; on success the stream is relayed to a loopback target. The tests cover refusal
 * texts, the count of refused passes that closes a connection, and the 10 s pass deadline and 15 s
 * connect limit in virtual time. They also cover per-session stream limits, withdrawal of a grant,
 * and FTP data channels. The NamedTarget tests call choose_named_target directly to check which
 * address is dialed in Gateway and Self modes.
 */
#include <gtest/gtest.h>

#include "tunnel/tests/agent_fixture.hpp"

namespace zodazador::agent {
namespace {

using Stream = AgentFixture;

// Builds a target on IPv4 loopback with "tcp" as the default kind. Port 0 is a placeholder that
// the refusal loop swaps for the echo target's port.
pass::Target local(uint16_t port, std::string proto = "tcp") {
  return {"127.0.0.1", port, std::move(proto)};
}

// The stream's JSON answer is not counted in the session report: tx and rx are 4 each, the length
// of "ping", although the device also read 15 answer bytes.
TEST_F(Stream, TcpTunnelEchoesAndPassesTheDevicesEndOn) {
  auto& echo = target();
  auto device = connect();
  auto s = open(*device, frame(pass_to(local(echo.port()))));
  // The answer is the 11 bytes {"ok":true} after the prefix 00 00 00 0B.
  EXPECT_EQ(read_n(*s.recv, 15), std::string("\0\0\0\x0b{\"ok\":true}", 15));
  write(*s.send, "ping");
  EXPECT_EQ(read_n(*s.recv, 4), "ping");
  ASSERT_TRUE(s.send->finish());
  // The device's end reached the target, whose end came back as the end of the stream.
  EXPECT_EQ(read_to_end(*s.recv), "");
  EXPECT_EQ(echo.received(), "ping");
  EXPECT_TRUE(logs_->contains("tunnel opened"));
  // Dropping both halves of the stream lets the session leave the active list. The report below
  // still lists the ended tunnel.
  s = {};
  ASSERT_TRUE(settle([&] { return tunnels::active_sessions(*table_).empty(); }));
  auto report = nlohmann::json::parse(tunnels::sessions_text(*table_, {}).text);
  ASSERT_EQ(report.size(), 1u);
  EXPECT_EQ(report[0]["tgt"], fmt::format("127.0.0.1:{}/tcp", echo.port()));
  EXPECT_EQ(report[0]["tx"], 4);
  EXPECT_EQ(report[0]["rx"], 4);
  EXPECT_EQ(report[0]["node"], device_text_);
}

// The greeter sends "hello" and ends its side at once. The device reads to the end while its own
// send half is still open, then writes more.
TEST_F(Stream, TargetsEndComesFirstAndTheDeviceMayStillSend) {
  auto& greeter = target(TcpEcho::Kind::Greeter);
  auto device = connect();
  auto s = open(*device, frame(pass_to(local(greeter.port()))));
  EXPECT_EQ(answer(*s.recv), R"({"ok":true})");
  EXPECT_EQ(read_to_end(*s.recv), "hello");
  write(*s.send, "still here");
  ASSERT_TRUE(s.send->finish());
  // Waiting for the greeter to see the device's end makes received() complete before it is
  // checked.
  ASSERT_TRUE(settle([&] { return greeter.ended() == 1; }));
  EXPECT_EQ(greeter.received(), "still here");
}

}  // namespace
}  // namespace zodazador::agent

namespace zodazador::agent {
namespace {

// One refusal case: the ALPN to connect with, the target in the pass, the optional kind and `to`
// fields of the frame, and the exact error text expected in the answer.
struct Refusal {
  const char* what;
  std::string alpn;
  pass::Target tgt;  // port 0: the echo target's port
  std::optional<std::string> kind;
  std::optional<proto::Dest> to;
  std::string error;
};

TEST_F(Stream, RefusalsAreAnsweredWithTheirTexts) {
  auto& echo = target();
  // The acceptor binds an ephemeral port and is destroyed when the lambda returns, so dialing that
  // port is expected to be refused.
  uint16_t closed_port = [&] {
    asio::ip::tcp::acceptor a(io_, {asio::ip::make_address("127.0.0.1"), 0});
    return a.local_endpoint().port();
  }();
  // Protocol 1 refuses any frame that names a kind or a `to`. On protocol 2 only an "ard" target
  // may carry UDP, and a plain tcp target may not name `to`. Self mode also refuses other hosts,
  // including the IPv4-mapped loopback form. High Performance needs a port from 1024 to 65534,
  // since it also uses P+1.
  Refusal cases[] = {
      {"kind on protocol 1",
       "zodazador/1",
       local(0),
       "tcp",
       {},
       "naming a target needs tunnel protocol 2"},
      {"udp on protocol 1",
       "zodazador/1",
       local(0, "ard"),
       "udp",
       {},
       "naming a target needs tunnel protocol 2"},
      {"to on protocol 1",
       "zodazador/1",
       local(0, "web"),
       {},
       proto::Dest{"127.0.0.1", 1},
       "naming a target needs tunnel protocol 2"},
      {"other kind", "zodazador/2", local(0), "sctp", {}, "unsupported stream kind"},
      {"udp for tcp", "zodazador/2", local(0), "udp", {}, "only AppleRD connections carry UDP"},
      {"to for tcp",
       "zodazador/2",
       local(0),
       {},
       proto::Dest{"127.0.0.1", 1},
       "this connection type cannot name its own target"},
      {"other machine",
       "zodazador/2",
       {"192.0.2.7", 22, "tcp"},
       {},
       {},
       "this agent reaches only its own machine"},
      {"mapped loopback",
       "zodazador/2",
       {"::ffff:127.0.0.1", 22, "tcp"},
       {},
       {},
       "this agent reaches only its own machine"},
      {"unknown name",
       "zodazador/2",
       {"nowhere.test", 22, "tcp"},
       {},
       {},
       "resolve target: Host not found"},
      {"web to another port",
       "zodazador/2",
       local(0, "web"),
       {},
       proto::Dest{"10.0.0.5", 8081},
       "this agent lets a web page reach only the connection's own address"},
      {"nobody listens",
       "zodazador/2",
       local(closed_port),
       {},
       {},
       "target unreachable: Connection refused"},
      {"hp below 1024",
       "zodazador/2",
       local(1023, "ard"),
       "udp",
       {},
       "High Performance goes only to a Mac port of 1024 or above"},
      {"hp at 65535", "zodazador/2", local(65535, "ard"), "udp", {}, "target port has no P+1"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Resolves the port-0 placeholder before the frame is built.
    if (c.tgt.port == 0) c.tgt.port = echo.port();
    auto device = connect(c.alpn);
    auto s = open(*device, frame(pass_to(c.tgt), c.kind, c.to));
    EXPECT_EQ(answer(*s.recv), nlohmann::ordered_json({{"ok", false}, {"error", c.error}}).dump());
    // A refused stream ends right after its answer.
    EXPECT_EQ(read_to_end(*s.recv), "");
    // A target that cannot be reached ends the handler with the failure itself.
    auto logged = c.error.starts_with("target unreachable: ") ? c.error.substr(20) : c.error;
    // The log omits the 20-character "target unreachable: " prefix. For example, "target
    // unreachable: Connection refused" is logged as "tunnel ended: Connection refused".
    EXPECT_TRUE(logs_->contains("tunnel ended: " + logged));
  }
  // No case, not even "nobody listens", ever reached the echo target.
  EXPECT_EQ(echo.accepted(), 0u);
}

// Seven refused passes leave the connection open, and the eighth in a row closes it with code 0. A
// valid pass in between restarts the count.
TEST_F(Stream, RefusedPassesAreAnsweredAndTheEighthClosesTheConnection) {
  auto& echo = target();
  auto device = connect();
  auto stale = expired_pass_to(local(echo.port()));
  for (int i = 1; i <= 7; ++i) {
    auto s = open(*device, frame(stale));
    EXPECT_EQ(answer(*s.recv), R"({"ok":false,"error":"pass has expired"})") << i;
  }
  EXPECT_FALSE(device->close_reason());
  // A valid pass starts the count again: seven more refusals leave the connection open.
  {
    auto s = open(*device, frame(pass_to(local(echo.port()))));
    EXPECT_EQ(answer(*s.recv), R"({"ok":true})");
  }
  for (int i = 1; i <= 7; ++i) {
    auto s = open(*device, frame(stale));
    EXPECT_EQ(answer(*s.recv), R"({"ok":false,"error":"pass has expired"})") << i;
  }
  EXPECT_FALSE(device->close_reason());
  // The eighth stale pass in a row; closed_reason returns the reason the connection was closed
  // with.
  auto s = open(*device, frame(stale));
  auto how = closed_reason(*device);
  ASSERT_TRUE(how);
  EXPECT_EQ(how->code, 0u);
  EXPECT_EQ(how->reason, "too many refused passes");
  EXPECT_TRUE(logs_->contains("8 streams without a valid pass; connection closed"));
  // The stream that tripped the limit still logs its own refusal.
  EXPECT_TRUE(logs_->contains("tunnel ended: pass refused: pass has expired"));
}

// An expired pass leaves paid() false; only the accepted pass sets it.
TEST_F(Stream, OnlyAValidPassMarksTheConnectionPaid) {
  auto& echo = target();
  auto device = connect();
  {
    auto s = open(*device, frame(expired_pass_to(local(echo.port()))));
    EXPECT_EQ(answer(*s.recv), R"({"ok":false,"error":"pass has expired"})");
  }
  EXPECT_FALSE(agent_side_.lock()->paid());
  {
    auto s = open(*device, frame(pass_to(local(echo.port()))));
    EXPECT_EQ(answer(*s.recv), R"({"ok":true})");
  }
  EXPECT_TRUE(agent_side_.lock()->paid());
}

// Nine refusals, more than the eight that close a connection, leave it open, so a protocol-1
// refusal is not counted as a refused pass.
TEST_F(Stream, ProtocolOneRefusalIsNoRefusedPass) {
  auto& echo = target();
  auto device = connect("zodazador/1");
  for (int i = 0; i < 9; ++i) {
    auto s = open(*device, frame(pass_to(local(echo.port())), "tcp"));
    EXPECT_EQ(answer(*s.recv), R"({"ok":false,"error":"naming a target needs tunnel protocol 2"})");
  }
  EXPECT_FALSE(device->close_reason());
  // The same frame on protocol 2 opens the tunnel.
  auto device2 = connect("zodazador/2");
  auto s = open(*device2, frame(pass_to(local(echo.port())), "tcp"));
  EXPECT_EQ(answer(*s.recv), R"({"ok":true})");
}

TEST_F(Stream, NoPassWithinTheDeadlineResetsTheStream) {
  auto device = connect();
  auto s = waiting_stream(*device);
  // The handler is waiting on the deadline (and nothing else sleeps).
  ASSERT_TRUE(settle([&] { return vt_->sleepers() == 1; }));
  // One millisecond short of the 10 s deadline nothing has happened; the final millisecond resets
  // the stream with code 0.
  advance(9999ms);
  EXPECT_FALSE(logs_->contains("no pass within"));
  advance(1ms);
  EXPECT_EQ(reset_code(*s.recv), 0u);
  EXPECT_TRUE(logs_->contains("tunnel ended: no pass within 10s"));
}

// Eight streams that each let the deadline pass close the connection just as eight refused passes
// do.
TEST_F(Stream, TheDeadlineCountsAsARefusedPass) {
  auto device = connect();
  for (int i = 0; i < 8; ++i) {
    auto s = waiting_stream(*device);
    ASSERT_TRUE(settle([&] { return vt_->sleepers() == 1; }));
    advance(10s);
  }
  auto how = closed_reason(*device);
  ASSERT_TRUE(how);
  EXPECT_EQ(how->reason, "too many refused passes");
}

TEST_F(Stream, UndecodableFrameGetsNoAnswer) {
  auto device = connect();
  // The repeated "pass" key makes the frame undecodable. The stream ends with no answer bytes, and
  // only the log records the reason.
  auto s = open(*device, R"({"pass":"x","pass":"y"})");
  ASSERT_TRUE(s.send->finish());
  EXPECT_EQ(read_to_end(*s.recv), "");
  EXPECT_TRUE(settle([&] { return logs_->contains("tunnel ended: read open frame: "); }));
}

TEST_F(Stream, SilentTargetTimesOutAfterFifteenSeconds) {
  // A listener whose queue is full leaves further connects unanswered.
  asio::ip::tcp::acceptor full(io_, {asio::ip::make_address("127.0.0.1"), 0});
  // Together with the four pending connects below, this backlog leaves the agent's own connect
  // unanswered.
  full.listen(0);
  std::vector<asio::ip::tcp::socket> queued;
  for (int i = 0; i < 4; ++i) {
    queued.emplace_back(io_, asio::ip::tcp::v4());
    queued.back().async_connect(full.local_endpoint(), [](std::error_code) {});
  }
  auto device = connect();
  auto s = open(*device, frame(pass_to(local(full.local_endpoint().port()))));
  // The single sleeper is the connect's 15 s limit. Advancing by exactly that much produces the
  // timeout answer.
  ASSERT_TRUE(settle([&] { return vt_->sleepers() == 1; }));
  advance(15s);
  EXPECT_EQ(answer(*s.recv), R"({"ok":false,"error":"target unreachable: no answer within 15 s"})");
}

}  // namespace
}  // namespace zodazador::agent

namespace zodazador::agent {
namespace {

// All streams opened with one session pass share a single session entry and its limit of 128. The
// 129th is refused and logged with the pass's id, jti-1.
TEST_F(Stream, SessionPassCarriesAtMost128StreamsInOneEntry) {
  auto& echo = target();
  auto device = connect();
  auto pass = pass_to(local(echo.port(), "web"), /*ses=*/true);
  std::vector<p2p::BiStream> streams;
  for (int i = 0; i < 128; ++i) {
    streams.push_back(open(*device, frame(pass)));
    ASSERT_EQ(answer(*streams.back().recv), R"({"ok":true})") << i;
    write(*streams.back().send, "x");
    ASSERT_EQ(read_n(*streams.back().recv, 1), "x");
  }
  auto over = open(*device, frame(pass));
  EXPECT_EQ(answer(*over.recv), R"({"ok":false,"error":"too many streams on this session"})");
  EXPECT_TRUE(logs_->contains("tunnel ended: too many streams on session jti-1"));

  auto active = tunnels::active_sessions(*table_);
  ASSERT_EQ(active.size(), 1u);
  auto report = nlohmann::json::parse(tunnels::sessions_text(*table_, {}).text);
  // Each of the 128 streams moved one byte each way, and the totals add up in the one entry.
  EXPECT_EQ(report[0]["tx"], 128);
  EXPECT_EQ(report[0]["rx"], 128);

  // One stream ends; its place goes to the next stream of the pass.
  ASSERT_TRUE(streams[0].send->finish());
  EXPECT_EQ(read_to_end(*streams[0].recv), "");
  streams[0] = {};
  ASSERT_TRUE(settle([&] { return echo.ended() == 1; }));
  // Giving the io context extra time lets the ended relay give back its place before the next
  // stream of the pass asks for one.
  io_.run_for(100ms);
  auto next = open(*device, frame(pass));
  EXPECT_EQ(answer(*next.recv), R"({"ok":true})");
  EXPECT_EQ(tunnels::active_sessions(*table_).size(), 1u);
}

TEST_F(Stream, WithdrawalClosesTheStreamsAndTheirTargetConnections) {
  auto& echo = target();
  auto device = connect();
  auto pass = pass_to(local(echo.port(), "web"), /*ses=*/true);
  auto a = open(*device, frame(pass));
  auto b = open(*device, frame(pass));
  ASSERT_EQ(answer(*a.recv), R"({"ok":true})");
  ASSERT_EQ(answer(*b.recv), R"({"ok":true})");
  write(*a.send, "a");
  EXPECT_EQ(read_n(*a.recv, 1), "a");

  tunnels::WithdrawnGrant grant{"alice@example.org", 42};
  // withdraw returns 1 for the one session, although two streams ride on it. Both streams end,
  // both target connections close, and one log line is written per stream.
  EXPECT_EQ(tunnels::withdraw(*table_, {&grant, 1}), 1u);
  EXPECT_EQ(read_to_end(*a.recv), "");
  EXPECT_EQ(read_to_end(*b.recv), "");
  ASSERT_TRUE(settle([&] { return echo.ended() == 2; }));
  ASSERT_TRUE(settle([&] { return tunnels::active_sessions(*table_).empty(); }));
  auto records = logs_->records();
  auto closed = std::count_if(records.begin(), records.end(), [](const log::Record& r) {
    return r.message == "tunnel closed: access was withdrawn";
  });
  EXPECT_EQ(closed, 2);
}

// In Self mode a data stream is accepted only while a control stream of the same session pass is
// open. The data stream must use a port of 1024 or above, and it is refused again once the control
// stream has ended.
TEST_F(Stream, FtpDataChannelsNeedAnOpenControlTunnelInModeSelf) {
  auto& control = target();
  auto& data = target();
  auto device = connect();
  auto pass = pass_to(local(control.port(), "ftp"), /*ses=*/true);
  proto::Dest data_to{"10.9.9.9", data.port()};  // self mode never dials the named host

  auto early = open(*device, frame(pass, std::nullopt, data_to));
  EXPECT_EQ(answer(*early.recv),
            R"({"ok":false,"error":"no FTP session is open for this data channel"})");

  // The host in `to` is not dialed here; only the port matters for the control stream.
  auto ctl = open(*device, frame(pass, std::nullopt, proto::Dest{"ignored", control.port()}));
  ASSERT_EQ(answer(*ctl.recv), R"({"ok":true})");
  auto chan = open(*device, frame(pass, std::nullopt, data_to));
  ASSERT_EQ(answer(*chan.recv), R"({"ok":true})");
  write(*chan.send, "LIST");
  EXPECT_EQ(read_n(*chan.recv, 4), "LIST");
  EXPECT_EQ(data.received(), "LIST");

  auto low = open(*device, frame(pass, std::nullopt, proto::Dest{"127.0.0.1", 1023}));
  EXPECT_EQ(answer(*low.recv),
            R"({"ok":false,"error":"an FTP data channel goes to a port of 1024 or above"})");

  ASSERT_TRUE(ctl.send->finish());
  EXPECT_EQ(read_to_end(*ctl.recv), "");
  ctl = {};
  ASSERT_TRUE(settle([&] { return control.ended() == 1; }));
  // Gives the ended control tunnel time to leave the session before the late data channel is
  // tried.
  io_.run_for(100ms);
  auto late = open(*device, frame(pass, std::nullopt, data_to));
  EXPECT_EQ(answer(*late.recv),
            R"({"ok":false,"error":"no FTP session is open for this data channel"})");
}

// The choice of the address to dial when the device names `to`, without connecting anywhere.
class NamedTarget : public AgentFixture {
 protected:
  // Fake name table: "nas", "NAS" and "files" all map to the admitted address, "other" maps to
  // another host in the same /24, and "nowhere" resolves to nothing. The allow rules cover FTP on
  // port 21 and on 1024-65535, and web on port 80.
  NamedTarget() {
    (*names_)["nas"] = {asio::ip::make_address("192.168.1.20")};
    (*names_)["NAS"] = {asio::ip::make_address("192.168.1.20")};
    (*names_)["files"] = {asio::ip::make_address("192.168.1.20")};
    (*names_)["other"] = {asio::ip::make_address("192.168.1.30")};
    (*names_)["nowhere"] = {};
    settings_->mode = BindingMode::Gateway;
    std::vector<std::string> allow = {"192.168.1.0/24:21/ftp", "192.168.1.0/24:1024-65535/ftp",
                                      "192.168.1.0/24:80/web"};
    settings_->allow = parse_allow_rules(allow).value();
    auto pair = p2p::fake::connection_pair();
    conn_ = pair.server;
    client_ = pair.client;
    // The connection state is built on the server side of a fresh fake pair, admitted through the
    // fixture's remotes.
    shared_ = make_connection_shared(conn_, admit_remote(remotes_, conn_->remote_id()));
  }

  // Runs the choice with the admitted endpoint on the pass's port. It returns "address port", with
  // " control" when the result is an FTP control connection, or else the error text.
  std::string choose(pass::Target tgt, proto::Dest to, std::string admitted = "192.168.1.20") {
    auto c = claims(tgt);
    asio::ip::tcp::endpoint a{asio::ip::make_address(admitted), tgt.port};
    auto r = await(choose_named_target(*shared_, settings_, c, to, a));
    if (!r) return r.error().to_string();
    return fmt::format("{} {}", r->address.address().to_string(), r->address.port()) +
           (r->ftp_control ? " control" : "");
  }

  std::shared_ptr<p2p::Connection> conn_, client_;
  std::shared_ptr<ConnectionShared> shared_;
};

TEST_F(NamedTarget, GatewayFtp) {
  pass::Target nas{"nas", 21, "ftp"};
  // Names are looked up as written: "NAS" matches only because it has its own entry in the fake
  // table.
  EXPECT_EQ(choose(nas, {"NAS", 21}), "192.168.1.20 21 control");
  EXPECT_EQ(choose(nas, {"files", 21}), "192.168.1.20 21 control");
  // "other" resolves to a different address than the admitted one, so port 21 there is taken as a
  // data channel and refused for being below 1024.
  EXPECT_EQ(choose(nas, {"other", 21}), "an FTP data channel goes to a port of 1024 or above");
  EXPECT_EQ(choose(nas, {"nas", 50000}), "no FTP session is open for this data channel");
  // While the guard lives, an FTP control session for nas:21 counts as open, so data channels are
  // checked against the server's address.
  auto guard = shared_->ftp_controls->enter("nas", 21);
  EXPECT_EQ(choose(nas, {"files", 50000}), "192.168.1.20 50000");
  EXPECT_EQ(choose(nas, {"other", 50000}),
            "an FTP data channel goes only to the FTP server's own address");
  EXPECT_EQ(choose(nas, {"nowhere", 50000}),
            "an FTP data channel goes only to the FTP server's own address");
  // The client is told "not on the allow-list", while the log records that the name does not
  // resolve.
  EXPECT_EQ(choose(nas, {"unknown", 50000}), "target is not on the allow-list");
  EXPECT_TRUE(logs_->contains(
      "client target does not resolve (the client was told: not on the allow-list)"));
}

TEST_F(NamedTarget, GatewayWeb) {
  pass::Target nas{"nas", 80, "web"};
  EXPECT_EQ(choose(nas, {"other", 80}), "192.168.1.30 80");
  EXPECT_EQ(choose(nas, {"other", 8080}), "target is not on the allow-list");
  EXPECT_EQ(choose(nas, {"10.0.0.1", 80}), "target is not on the allow-list");
  EXPECT_EQ(choose(nas, {"127.0.0.1", 80}), "target is not on the allow-list");
  EXPECT_EQ(choose(nas, {"nowhere", 80}), "target is not on the allow-list");
}

// In Self mode the dialed address is always the admitted one. A web `to` must keep the admitted
// port, and an FTP `to` on 21 is taken as the control connection.
TEST_F(NamedTarget, SelfNeverDialsTheNamedHost) {
  settings_->mode = BindingMode::Self;
  EXPECT_EQ(choose(local(8080, "web"), {"10.0.0.5", 8080}, "127.0.0.1"), "127.0.0.1 8080");
  EXPECT_EQ(choose(local(8080, "web"), {"10.0.0.5", 8081}, "127.0.0.1"),
            "this agent lets a web page reach only the connection's own address");
  EXPECT_EQ(choose(local(21, "ftp"), {"10.0.0.5", 21}, "127.0.0.1"), "127.0.0.1 21 control");
}

}  // namespace
}  // namespace zodazador::agent
