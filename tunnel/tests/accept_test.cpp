#include "tunnel/src/agent/accept.hpp"

#include <gtest/gtest.h>

#include "tunnel/tests/agent_fixture.hpp"

namespace zodazador::agent {
namespace {

using Accept = AgentFixture;

pass::Target local(uint16_t port) { return {"127.0.0.1", port, "tcp"}; }

TEST_F(Accept, TheThirtyThirdConnectionWithoutAPassIsClosed) {
  auto& echo = target();
  std::vector<std::shared_ptr<p2p::fake::FakeConnection>> admitted;
  for (int i = 0; i < 32; ++i) admitted.push_back(connect());
  auto refused = connect();
  auto how = closed_reason(*refused);
  ASSERT_TRUE(how);
  EXPECT_EQ(how->code, 0u);
  EXPECT_EQ(how->reason, "too many connections without a pass");
  EXPECT_TRUE(logs_->contains("too many connections without a pass from one remote; closed"));
  for (auto& c : admitted) EXPECT_FALSE(c->close_reason());
  EXPECT_EQ(remotes_->passless_and_total(device_id_), (std::pair<size_t, size_t>{32, 32}));

  // One of them shows a valid pass: it no longer counts, so one more is admitted.
  auto s = open(*admitted[0], frame(pass_to(local(echo.port()))));
  ASSERT_EQ(answer(*s.recv), R"({"ok":true})");
  auto another = connect();
  io_.run_for(50ms);
  EXPECT_FALSE(another->close_reason());
  EXPECT_EQ(remotes_->passless_and_total(device_id_), (std::pair<size_t, size_t>{32, 33}));

  // When the device's last connection ends, its entry goes.
  s = {};
  for (auto& c : admitted) c->close(0, "");
  another->close(0, "");
  ASSERT_TRUE(settle([&] { return !remotes_->passless_and_total(device_id_); }));
}

TEST_F(Accept, StreamsWaitingForAPassAreLimitedPerConnectionAndPerDevice) {
  auto a = connect();
  std::vector<p2p::BiStream> waiting;
  for (int i = 0; i < 8; ++i) waiting.push_back(waiting_stream(*a));
  auto ninth = waiting_stream(*a);
  EXPECT_EQ(reset_code(*ninth.recv), 0u);
  EXPECT_TRUE(logs_->contains("too many streams waiting for a pass; stream refused"));
  EXPECT_FALSE(a->close_reason()) << "a refused stream is no refused pass";

  auto b = connect();
  for (int i = 0; i < 8; ++i) waiting.push_back(waiting_stream(*b));
  auto c = connect();
  auto seventeenth = waiting_stream(*c);
  EXPECT_EQ(reset_code(*seventeenth.recv), 0u);
}

TEST_F(Accept, AfterAValidPassAStreamWaitsForAPlace) {
  auto& echo = target();
  auto device = connect();
  auto first = open(*device, frame(pass_to(local(echo.port()))));
  ASSERT_EQ(answer(*first.recv), R"({"ok":true})");
  std::vector<p2p::BiStream> holders;
  for (int i = 0; i < 8; ++i) holders.push_back(waiting_stream(*device));
  advance(1s);
  // All eight places are taken: this stream is not refused but waits.
  auto patient = open(*device, frame(pass_to(local(echo.port()))));
  io_.run_for(50ms);
  EXPECT_FALSE(logs_->contains("too many streams waiting for a pass; stream refused"));
  // A holder's pass check frees a place.
  auto token = pass_to(local(echo.port()));
  std::string body = frame(token);
  auto prefix = proto::length_prefix(uint32_t(body.size()));
  write(*holders[0].send, std::string(prefix.begin() + 2, prefix.end()) + body);
  EXPECT_EQ(answer(*holders[0].recv), R"({"ok":true})");
  EXPECT_EQ(answer(*patient.recv), R"({"ok":true})");
}

// A paid connection's streams that wait for a permit hold what their peer sends unread: no more
// than 24 of them wait at a time.
TEST_F(Accept, AfterAValidPassTwentyFourStreamsWaitAndTheNextIsRefused) {
  auto& echo = target();
  auto device = connect();
  auto first = open(*device, frame(pass_to(local(echo.port()))));
  ASSERT_EQ(answer(*first.recv), R"({"ok":true})");
  std::vector<p2p::BiStream> holders, queued;
  for (int i = 0; i < 8; ++i) holders.push_back(waiting_stream(*device));
  for (int i = 0; i < 24; ++i) queued.push_back(waiting_stream(*device));
  io_.run_for(50ms);
  EXPECT_FALSE(logs_->contains("too many streams waiting for a pass; stream refused"));
  auto over = waiting_stream(*device);
  EXPECT_EQ(reset_code(*over.recv), 0u);
  EXPECT_TRUE(logs_->contains("too many streams waiting for a pass; stream refused"));
  EXPECT_FALSE(device->close_reason()) << "a refused stream is no refused pass";
  // A holder's pass check lets the first in the queue on, and frees its place in the queue.
  std::string body = frame(pass_to(local(echo.port())));
  auto prefix = proto::length_prefix(uint32_t(body.size()));
  write(*holders[0].send, std::string(prefix.begin() + 2, prefix.end()) + body);
  EXPECT_EQ(answer(*holders[0].recv), R"({"ok":true})");
  logs_->clear();
  auto next = waiting_stream(*device);
  io_.run_for(50ms);
  EXPECT_FALSE(logs_->contains("too many streams waiting for a pass; stream refused"));
  // Gone from the queue, the first queued stream holds a permit now.
  body = frame(pass_to(local(echo.port())));
  prefix = proto::length_prefix(uint32_t(body.size()));
  write(*queued[0].send, std::string(prefix.begin() + 2, prefix.end()) + body);
  EXPECT_EQ(answer(*queued[0].recv), R"({"ok":true})");
}

TEST_F(Accept, APermitWaitThatRunsOutResetsTheStreamSilently) {
  auto pair = p2p::fake::connection_pair();
  auto shared = make_connection_shared(pair.server, admit_remote(remotes_, device_id_));
  std::vector<async::Semaphore::Permit> taken;
  while (auto p = shared->stream_permits->try_acquire()) taken.push_back(std::move(*p));
  auto device = waiting_stream(*pair.client);
  auto agent = await(pair.server->accept_bi()).value();
  auto task = zodazador::test::start(
      io_.get_executor(), run_stream(std::move(agent), shared, verifier_, settings_, {}));
  ASSERT_TRUE(settle([&] { return vt_->sleepers() == 1; }));
  advance(9999ms);
  EXPECT_FALSE(task->done);
  advance(1ms);
  EXPECT_EQ(reset_code(*device.recv), 0u);
  EXPECT_TRUE(settle([&] { return task->done.load(); }));
  EXPECT_EQ(shared->refused.load(), 0u);
  EXPECT_TRUE(logs_->records().empty());
  pair.client->close(0, "");
}

TEST_F(Accept, OnlyTheExactProtocolNameGivesProtocolTwo) {
  auto& echo = target();
  for (std::string alpn : {"zodazador/1", "", "zodazador/3", "Zodazador/2"}) {
    auto device = connect(alpn);
    auto s = open(*device, frame(pass_to(local(echo.port())), "tcp"));
    EXPECT_EQ(answer(*s.recv), R"({"ok":false,"error":"naming a target needs tunnel protocol 2"})")
        << alpn;
  }
}

// An endpoint of a fake network served by the accept loop, and the device's endpoint there.
class AcceptLoop : public AgentFixture {
 protected:
  AcceptLoop() {
    agent_id_bytes_.fill(1);
    endpoint_ = net_->add(agent_id_bytes_, {"zodazador/2", "zodazador/1"}, agent_addr_);
    device_ep_ = net_->add(device_id_, {}, {asio::ip::make_address("127.0.0.1"), 50000});
    loop_ = zodazador::test::start(io_.get_executor(),
                                   accept_loop(endpoint_, verifier_, settings_, remotes_));
  }
  std::shared_ptr<p2p::Connection> dial() {
    return await(device_ep_->connect(agent_addr_, agent_id_bytes_, {"zodazador/2"})).value();
  }
  // Closes the endpoint: the loop ends.
  void close() {
    await(endpoint_->close());
    EXPECT_TRUE(settle([&] { return loop_->done.load(); }));
  }

  std::shared_ptr<p2p::fake::FakeNetwork> net_ = std::make_shared<p2p::fake::FakeNetwork>();
  p2p::EndpointId agent_id_bytes_{};
  asio::ip::udp::endpoint agent_addr_{asio::ip::make_address("127.0.0.1"), 7842};
  std::shared_ptr<p2p::fake::FakeEndpoint> endpoint_, device_ep_;
  std::shared_ptr<zodazador::test::Outcome<void>> loop_;
};

TEST_F(AcceptLoop, ServesTheEndpointUntilItCloses) {
  auto& echo = target();
  auto device = dial();
  auto s = open(*device, frame(pass_to(local(echo.port()))));
  EXPECT_EQ(answer(*s.recv), R"({"ok":true})");
  write(*s.send, "hi");
  EXPECT_EQ(read_n(*s.recv, 2), "hi");
  close();
  EXPECT_TRUE(device->close_reason());
}

// A device connects at once and opens its first stream only when its own client comes, which may
// be long after; a connection that showed a valid pass stays however long it idles. Neither is
// closed by the clock: only the endpoint's idle time-out and its places end them.
TEST_F(AcceptLoop, NoConnectionIsClosedByTheClock) {
  auto& echo = target();
  auto waiting = dial();
  auto refused = dial();
  auto r = open(*refused, frame(expired_pass_to(local(echo.port()))));
  ASSERT_EQ(answer(*r.recv), R"({"ok":false,"error":"pass has expired"})");
  auto paid = dial();
  auto p = open(*paid, frame(pass_to(local(echo.port()))));
  ASSERT_EQ(answer(*p.recv), R"({"ok":true})");
  ASSERT_TRUE(settle([&] {
    return remotes_->passless_and_total(device_id_) == std::pair<size_t, size_t>{2, 3};
  }));
  for (std::chrono::seconds step : {30s, 3600s}) {
    advance(step);
    for (auto* c : {waiting.get(), refused.get(), paid.get()}) EXPECT_FALSE(c->close_reason());
  }
  auto late = open(*waiting, frame(pass_to(local(echo.port()))));
  EXPECT_EQ(answer(*late.recv), R"({"ok":true})");
  write(*late.send, "late");
  EXPECT_EQ(read_n(*late.recv, 4), "late");
  write(*p.send, "still");
  EXPECT_EQ(read_n(*p.recv, 5), "still");
  close();
}

}  // namespace
}  // namespace zodazador::agent
