/*
 * End-to-end tests of the test relay, driven through raw clients on one io_context that each step
 * runs with run_for. The fixture starts a relay with chosen limits, then opens clients and takes
 * them through the TLS open, the identity proof and the welcome frame. Tests then check what the
 * relay sends back and what it records: its forwarded log, its client list and its close reasons.
 * The fixture's start must run before any helper, since every helper reads relay_ and host_.
 */
#include <gtest/gtest.h>

#include <asio.hpp>
#include <string>
#include <vector>

#include "base/src/crypto.hpp"
#include "p2p/src/relay/discovery.hpp"
#include "testing/relay/raw_client.hpp"
#include "testing/relay/test_relay.hpp"

namespace zodazador::test {
namespace {

namespace relay = p2p::relay;
using relay::FrameType;

// A fresh random seed per call, so each client proves a distinct identity; a failed generation is
// reported as a test failure.
Seed new_key() {
  auto s = crypto::generate_seed();
  EXPECT_TRUE(s);
  return std::move(*s);
}
// The endpoint id the relay should attribute to a client is the public key of the seed it proved
// with.
p2p::EndpointId id_of(const Seed& k) { return *crypto::public_key(k); }

class TestRelayTest : public ::testing::Test {
 protected:
  void start(RelayLimits limits = {}) {
    TestRelay::Options o;
    o.limits = limits;
    auto r = TestRelay::start(o);
    ASSERT_TRUE(r) << r.error().to_string();
    relay_ = std::move(*r);
    host_ = "127.0.0.1:" + std::to_string(relay_->port());
  }
  // A bare client that trusts the relay's test CA and has not yet opened the connection.
  std::unique_ptr<RawRelayClient> client() {
    return std::make_unique<RawRelayClient>(io_, relay_->tls()->ca_pem);
  }
  // A client that proved `key` and got its welcome.
  std::unique_ptr<RawRelayClient> connected(const Seed& key) {
    // Each step runs to its end on io_ before the next starts, so the client gets its welcome
    // before connected returns.
    auto c = client();
    auto head = run_for(io_, c->open(relay_->port()));
    EXPECT_TRUE(head) << head.error().to_string();
    auto f = run_for(io_, c->prove(key, host_));
    EXPECT_TRUE(f) << f.error().to_string();
    if (f) {
      EXPECT_EQ(f->type, FrameType::Welcome);
    }
    return c;
  }
  // Frames until the relay ends the connection; the reason of its close frame, if it sent one.
  std::string closed_reason(RawRelayClient& c) {
    // Stays empty if the relay closes without a close frame, which is how a test checks that no
    // further close frame followed.
    std::string reason;
    while (true) {
      auto f = run_for(io_, c.read());
      if (!f) {
        // Any other error means the relay ended the connection, which is what the callers wait
        // for.
        EXPECT_NE(f.error().to_string(), "timed out") << "the relay kept the connection";
        return reason;
      }
      // Only the last close frame's reason is kept, and frames of other types are skipped.
      if (f->type == FrameType::Close) reason = relay::reason_of(*f);
    }
  }
  // Proves that the relay still serves: a ping gets its pong.
  void expect_alive(RawRelayClient& c) {
    // Eight bytes, the size a ping must have: the bad-size case below gets a close for a 3-byte
    // ping.
    std::vector<uint8_t> p{1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_TRUE(run_for(io_, c.send(FrameType::Ping, p)));
    auto f = run_for(io_, c.read());
    ASSERT_TRUE(f) << f.error().to_string();
    EXPECT_EQ(f->type, FrameType::Pong);
    EXPECT_EQ(f->payload, p);
  }

  asio::io_context io_;
  std::unique_ptr<TestRelay> relay_;
  std::string host_;
};

// A packet sent to a connected id arrives as Recv, stamped with the sender's proven id. A packet
// sent to an unknown id comes back to the sender as Gone, naming that id.
TEST_F(TestRelayTest, ForwardsOnlyToTheHolderOfTheDestinationId) {
  start();
  Seed ka = new_key(), kb = new_key();
  auto a = connected(ka);
  auto b = connected(kb);
  std::vector<uint8_t> packet{0x40, 1, 2, 3};
  ASSERT_TRUE(run_for(io_, a->send(FrameType::Send, id_of(kb), packet)));
  auto got = run_for(io_, b->read());
  ASSERT_TRUE(got) << got.error().to_string();
  ASSERT_EQ(got->type, FrameType::Recv);
  EXPECT_EQ(relay::routed_of(*got).id, id_of(ka)) << "the source is the proven sender";
  EXPECT_EQ(std::vector<uint8_t>(relay::routed_of(*got).packet.begin(),
                                 relay::routed_of(*got).packet.end()),
            packet);

  Seed nobody = new_key();
  ASSERT_TRUE(run_for(io_, a->send(FrameType::Send, id_of(nobody), packet)));
  auto gone = run_for(io_, a->read());
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->type, FrameType::Gone);
  EXPECT_EQ(relay::id_of(*gone), id_of(nobody));

  // Exactly one entry: the send to the unknown id leaves no trace in the forwarded log.
  auto log = relay_->forwarded();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].from, id_of(ka));
  EXPECT_EQ(log[0].to, id_of(kb));
  EXPECT_EQ(log[0].packets, 1u);
  EXPECT_EQ(log[0].bytes, packet.size());
}

TEST_F(TestRelayTest, ForwardsCandidatesUnreadUnderTheSendersId) {
  start();
  Seed ka = new_key(), kb = new_key();
  auto a = connected(ka);
  auto b = connected(kb);
  // The list is the clients' business: the relay passes on even one it could not read.
  std::vector<uint8_t> list{4, 0x1f, 0x90, 203, 0, 113, 7, 9, 9};
  // The bytes come back unchanged, with only the destination id swapped for the source id.
  ASSERT_TRUE(run_for(io_, a->send(FrameType::Candidates, id_of(kb), list)));
  auto got = run_for(io_, b->read());
  ASSERT_TRUE(got) << got.error().to_string();
  ASSERT_EQ(got->type, FrameType::Candidates);
  auto routed = relay::routed_of(*got);
  EXPECT_EQ(routed.id, id_of(ka));
  EXPECT_EQ(std::vector<uint8_t>(routed.packet.begin(), routed.packet.end()), list);

  // An unknown destination gets Gone for candidates just as it does for packets.
  ASSERT_TRUE(run_for(io_, a->send(FrameType::Candidates, id_of(new_key()), list)));
  auto gone = run_for(io_, a->read());
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->type, FrameType::Gone);
}

// Two failed proofs for the victim's id: one signed with the wrong key, one made by the right key
// but for another host. Neither may take the id from the connected victim.
TEST_F(TestRelayTest, AWrongKeyCannotTakeAnId) {
  start();
  Seed victim = new_key(), thief = new_key();
  auto v = connected(victim);
  p2p::EndpointId victim_id = id_of(victim);
  struct Case {
    const char* name;
    const Seed* signer;
    std::string host;
  } cases[] = {
      {"signed by another key", &thief, host_},
      {"made for another relay", &victim, "other.example:443"},
  };
  for (const auto& c : cases) {
    auto t = client();
    ASSERT_TRUE(run_for(io_, t->open(relay_->port())));
    // Passing &victim_id claims that id explicitly, instead of the one derived from the signer.
    auto f = run_for(io_, t->prove(*c.signer, c.host, &victim_id));
    ASSERT_TRUE(f) << c.name << ": " << f.error().to_string();
    EXPECT_EQ(f->type, FrameType::Close) << c.name;
    EXPECT_EQ(relay::reason_of(*f), "identity proof failed") << c.name;
    // After the close frame that prove returned, the relay sends no second close and ends the
    // connection.
    EXPECT_EQ(closed_reason(*t), "") << c.name;
  }
  // The failed attempts leave no entry, and the victim is still the only client.
  EXPECT_EQ(relay_->clients(), std::vector<p2p::EndpointId>{victim_id});
  // Packets for the victim still reach the victim.
  auto other = connected(thief);
  ASSERT_TRUE(run_for(io_, other->send(FrameType::Send, victim_id, std::vector<uint8_t>{0x41})));
  auto got = run_for(io_, v->read());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->type, FrameType::Recv);
}

TEST_F(TestRelayTest, ANewerConnectionOfTheSameKeyTakesOver) {
  start();
  Seed k = new_key();
  auto old = connected(k);
  auto fresh = connected(k);
  // Proving the same key again evicts the older connection with this reason, and only one client
  // entry stays.
  EXPECT_EQ(closed_reason(*old), "replaced by a newer connection");
  EXPECT_EQ(relay_->clients().size(), 1u);
  expect_alive(*fresh);
}

TEST_F(TestRelayTest, SurvivesBadInputAndClosesOnlyThatConnection) {
  start();
  Seed k = new_key();
  auto bystander = connected(k);
  // Builds a frame by hand: the type byte, a 3-byte big-endian length, then n filler bytes. For
  // example, frame(0x07, 3) gives {0x07, 0, 0, 3, 0x5a, 0x5a, 0x5a}.
  auto frame = [](uint8_t type, size_t n) {
    std::vector<uint8_t> f{type, static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8),
                           static_cast<uint8_t>(n)};
    f.resize(4 + n, 0x5a);
    return f;
  };
  struct Case {
    const char* name;
    bool prove;  // prove an identity first
    std::vector<uint8_t> bytes;
    std::string reason;
  } cases[] = {
      {"unknown type", true, frame(0x7f, 3), "unknown frame type 0x7f"},
      {"oversized", true, {0x04, 0xff, 0xff, 0xff}, "a frame of 16777215 bytes is too large"},
      {"relay's own frame", true, frame(0x05, 40), "a recv frame may not come from this side"},
      {"bad size", true, frame(0x07, 3), "a ping frame of 3 bytes"},
      {"packet before proof", false, frame(0x04, 40), "a packet before the identity proof"},
      {"candidates before proof", false, frame(0x0a, 40), "a packet before the identity proof"},
      {"candidates too long", true, frame(0x0a, 32 + 17 * 19), "a candidates frame of 355 bytes"},
      {"garbage before proof", false, frame(0xff, 0), "unknown frame type 0xff"},
  };
  for (const auto& c : cases) {
    // Cases without proof still read the challenge first, so their bytes arrive where the relay
    // waits for the proof.
    auto t = c.prove ? connected(new_key()) : client();
    if (!c.prove) {
      ASSERT_TRUE(run_for(io_, t->open(relay_->port())));
      auto challenge = run_for(io_, t->read());
      ASSERT_TRUE(challenge);
    }
    ASSERT_TRUE(run_for(io_, t->write(c.bytes))) << c.name;
    EXPECT_EQ(closed_reason(*t), c.reason) << c.name;
  }
  // Requests that are not our upgrade get an HTTP refusal.
  for (auto [head, status] :
       {std::pair<std::string, std::string>{"GET / HTTP/1.1\r\nHost: x\r\n\r\n", "404"},
        {"GET /zodazador-relay HTTP/1.1\r\nHost: x\r\n\r\n", "426"},
        {std::string(9000, 'a') + "\r\n\r\n", "400"}}) {
    // These raw heads replace the client's own upgrade request: a wrong path gets 404, the right
    // path without an upgrade gets 426, and a head of over 9000 bytes gets 400.
    auto t = client();
    auto answer = run_for(io_, t->open(relay_->port(), head));
    // Only the oversized head may fail to get an answer, and even then the connection must end
    // rather than hang.
    if (!answer && head.size() > relay::kMaxHead) {
      // The relay may close with unread bytes, which resets the connection before its answer.
      EXPECT_NE(answer.error().to_string(), "timed out");
      continue;
    }
    ASSERT_TRUE(answer) << answer.error().to_string();
    // The status code follows "HTTP/1.1 ", which is 9 characters long, so "HTTP/1.1 404 Not Found"
    // yields "404".
    EXPECT_EQ(answer->substr(9, 3), status);
  }
  // None of the bad connections disturbed the relay: the bystander still answers, and a new client
  // can still join.
  expect_alive(*bystander);
  EXPECT_EQ(relay_->clients().size(), 1u);
  auto late = connected(new_key());
  expect_alive(*late);
}

TEST_F(TestRelayTest, DropsWhatIsOverTheSendersRate) {
  RelayLimits lim;
  lim.rate = 1;  // practically nothing refills during the test
  // Two 1200-byte packets come to 2400, within the burst of 2500, and a third would go over it.
  // The test therefore expects two of the five to be forwarded.
  lim.burst = 2500;
  start(lim);
  Seed ka = new_key(), kb = new_key();
  auto a = connected(ka);
  auto b = connected(kb);
  std::vector<uint8_t> packet(1200, 0x42);
  for (int i = 0; i < 5; ++i)
    ASSERT_TRUE(run_for(io_, a->send(FrameType::Send, id_of(kb), packet)));
  expect_alive(*a);  // the relay took the five in order before this ping
  // One log entry for the pair a to b, counting only the packets that passed the limit.
  ASSERT_EQ(relay_->forwarded().size(), 1u);
  EXPECT_EQ(relay_->forwarded()[0].packets, 2u);
  for (int i = 0; i < 2; ++i) {
    auto got = run_for(io_, b->read());
    ASSERT_TRUE(got);
    EXPECT_EQ(got->type, FrameType::Recv);
  }
  expect_alive(*b);
}

TEST_F(TestRelayTest, ClosesIdleAndSlowConnections) {
  RelayLimits lim;
  lim.idle = std::chrono::milliseconds(50);
  // Long enough for a loaded machine to get through TLS and the proof.
  lim.handshake = std::chrono::milliseconds(1000);
  start(lim);
  auto idle = connected(new_key());
  // The idle client is closed without a close frame.
  EXPECT_EQ(closed_reason(*idle), "");
  // A client that connects and never starts TLS.
  asio::ip::tcp::socket slow(io_);
  // A plain TCP connect that never starts TLS, so only the handshake limit can end it.
  slow.connect({asio::ip::make_address("127.0.0.1"), relay_->port()});
  auto ended = run_for(io_, [&]() -> asio::awaitable<Result<size_t>> {
    uint8_t b[16];
    asio::error_code ec;
    size_t n = co_await slow.async_read_some(asio::buffer(b),
                                             asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return fail(ec.message());
    co_return n;
  }());
  // The read must end with an error, not with data, and not by timing out.
  ASSERT_FALSE(ended) << "the relay sent something to a client that never spoke";
  EXPECT_NE(ended.error().to_string(), "timed out");
  auto closes = relay_->closes();
  // Closes are recorded in order: the idle client's close comes first, then the handshake close of
  // the silent socket.
  ASSERT_EQ(closes.size(), 2u);
  EXPECT_NE(closes[0].find("idle time-out"), std::string::npos) << closes[0];
  EXPECT_NE(closes[1].find("handshake time-out"), std::string::npos) << closes[1];
}

TEST_F(TestRelayTest, DiscoveryAnswersWithTheSendersAddress) {
  start();
  asio::ip::udp::socket s(io_, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::udp::endpoint to(asio::ip::make_address("127.0.0.1"), relay_->discovery_port());
  // Junk goes out before the real request, so the first datagram that comes back shows whether
  // junk got an answer.
  std::vector<uint8_t> junk(48, 0xee);
  s.send_to(asio::buffer(junk), to);
  // A non-zero transaction id, so the echo check compares a value the relay had to copy.
  relay::TxId tx{};
  tx[3] = 9;
  s.send_to(asio::buffer(relay::discovery_request(tx)), to);
  auto answer = run_for(io_, [&]() -> asio::awaitable<Result<std::vector<uint8_t>>> {
    std::vector<uint8_t> buf(256);
    asio::ip::udp::endpoint from;
    size_t n = co_await s.async_receive_from(asio::buffer(buf), from, asio::use_awaitable);
    buf.resize(n);
    co_return buf;
  }());
  ASSERT_TRUE(answer);
  auto a = relay::read_discovery_answer(*answer);
  // The answer must parse as a discovery answer and carry the request's id and the socket's own
  // address as the relay saw it.
  ASSERT_TRUE(a) << "the first answer is the request's: junk gets none";
  EXPECT_EQ(a->txid, tx);
  EXPECT_EQ(a->seen, s.local_endpoint());
}

}  // namespace
}  // namespace zodazador::test
