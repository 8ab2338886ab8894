/*
 * Checks the relay wire format piece by piece, with no sockets: the frame reader's size and
 * direction rules, the address and candidate-list encodings, the HTTP upgrade exchange that opens
 * a relay connection, the proof message and the discovery request and answer. Most tests build
 * bytes with the encoders and read them back, then alter or cut them and expect the reader to
 * refuse. FrameReader is fed bytes with feed() and drained with next(), which yields a frame,
 * nothing yet, or an error.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "p2p/src/relay/discovery.hpp"
#include "p2p/src/relay/protocol.hpp"

namespace zodazador::p2p::relay {
namespace {

// Builds a frame header by hand (a type byte, then the payload length as three big-endian bytes)
// followed by n fill bytes, so a test can claim any type and size. For n = 1200 the header is
// type, 0x00, 0x04, 0xb0.
std::vector<uint8_t> frame(uint8_t type, size_t n, uint8_t fill = 0xab) {
  std::vector<uint8_t> out{type, static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8),
                           static_cast<uint8_t>(n)};
  out.resize(out.size() + n, fill);
  return out;
}

// One row of the table below: the side that reads, the frame it is given, and whether the reader
// must yield that frame.
struct FrameCase {
  const char* name;
  Side reader;
  uint8_t type;
  size_t size;
  bool ok;
};

class FrameCheck : public ::testing::TestWithParam<FrameCase> {};

TEST_P(FrameCheck, TakesOnlyWhatTheOtherSideMaySend) {
  const auto& c = GetParam();
  FrameReader r(c.reader);
  // The whole frame goes in at once, so a frame the reader accepts must come out of the first
  // next().
  r.feed(frame(c.type, c.size));
  auto f = r.next();
  if (c.ok) {
    ASSERT_TRUE(f) << f.error().to_string();
    ASSERT_TRUE(f->has_value());
    EXPECT_EQ(static_cast<uint8_t>((*f)->type), c.type);
    EXPECT_EQ((*f)->payload.size(), c.size);
  } else {
    // A refused frame is an error; an empty optional would mean the reader was still waiting for
    // bytes.
    EXPECT_FALSE(f);
  }
}

// Each size limit is tried just inside and just outside its bound, and each one-way type is also
// given to the side that must not receive it.
INSTANTIATE_TEST_SUITE_P(
    Table, FrameCheck,
    ::testing::Values(FrameCase{"challenge", Side::Client, 0x01, 32, true},
                      FrameCase{"short_challenge", Side::Client, 0x01, 31, false},
                      FrameCase{"challenge_to_relay", Side::Relay, 0x01, 32, false},
                      FrameCase{"proof", Side::Relay, 0x02, 96, true},
                      FrameCase{"proof_to_client", Side::Client, 0x02, 96, false},
                      FrameCase{"long_proof", Side::Relay, 0x02, 97, false},
                      FrameCase{"welcome_v4", Side::Client, 0x03, 7, true},
                      FrameCase{"welcome_v6", Side::Client, 0x03, 19, true},
                      FrameCase{"welcome_odd", Side::Client, 0x03, 8, false},
                      FrameCase{"send_smallest", Side::Relay, 0x04, 33, true},
                      FrameCase{"send_largest", Side::Relay, 0x04, 32 + kMaxPacket, true},
                      FrameCase{"send_empty_packet", Side::Relay, 0x04, 32, false},
                      FrameCase{"send_too_large", Side::Relay, 0x04, 33 + kMaxPacket, false},
                      FrameCase{"send_to_client", Side::Client, 0x04, 40, false},
                      FrameCase{"recv", Side::Client, 0x05, 1200, true},
                      FrameCase{"recv_to_relay", Side::Relay, 0x05, 1200, false},
                      FrameCase{"gone", Side::Client, 0x06, 32, true},
                      FrameCase{"ping_either", Side::Relay, 0x07, 8, true},
                      FrameCase{"pong_either", Side::Client, 0x08, 8, true},
                      FrameCase{"ping_odd", Side::Client, 0x07, 9, false},
                      FrameCase{"close", Side::Client, 0x09, 256, true},
                      FrameCase{"close_long", Side::Client, 0x09, 257, false},
                      FrameCase{"type_zero", Side::Client, 0x00, 0, false},
                      FrameCase{"candidates_none", Side::Relay, 0x0a, 32, true},
                      FrameCase{"candidates_most", Side::Client, 0x0a, 32 + 16 * 19, true},
                      FrameCase{"candidates_no_id", Side::Client, 0x0a, 31, false},
                      FrameCase{"candidates_too_many", Side::Relay, 0x0a, 33 + 16 * 19, false},
                      FrameCase{"type_unknown", Side::Relay, 0x0b, 0, false},
                      FrameCase{"over_limit", Side::Relay, 0x04, kMaxFramePayload + 1, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Three frames in one stream, fed in pieces of 1, 3 and 1000 bytes and then all at once, so that
// headers and payloads are split at many different points.
TEST(FrameReader, CutsFramesAcrossArbitrarySplits) {
  std::vector<uint8_t> stream;
  std::vector<uint8_t> id(32, 7), packet(1300, 9);
  append_frame(stream, FrameType::Send, id, packet);
  append_frame(stream, FrameType::Ping, std::vector<uint8_t>(8, 1));
  append_frame(stream, FrameType::Send, id, std::vector<uint8_t>{42});
  for (size_t step : {size_t{1}, size_t{3}, size_t{1000}, stream.size()}) {
    // Send and Ping are frames a relay may receive, so the reader plays the relay.
    FrameReader r(Side::Relay);
    std::vector<Frame> got;
    for (size_t i = 0; i < stream.size(); i += step) {
      r.feed(std::span(stream).subspan(i, std::min(step, stream.size() - i)));
      while (true) {
        auto f = r.next();
        ASSERT_TRUE(f) << f.error().to_string();
        // An empty optional means the bytes fed so far end inside a frame; the loop then feeds the
        // next piece.
        if (!*f) break;
        got.push_back(std::move(**f));
      }
    }
    ASSERT_EQ(got.size(), 3u) << "step " << step;
    EXPECT_EQ(routed_of(got[0]).packet.size(), 1300u);
    EXPECT_EQ(routed_of(got[0]).id[0], 7);
    EXPECT_EQ(got[1].type, FrameType::Ping);
    EXPECT_EQ(routed_of(got[2]).packet[0], 42);
    // Nothing may stay buffered once the three frames are out.
    EXPECT_EQ(r.buffered(), 0u);
  }
}

TEST(FrameReader, RefusesAnOversizedHeaderBeforeItsPayloadArrives) {
  FrameReader r(Side::Relay);
  // The header claims 0xffffff payload bytes and none follow; the reader must refuse on the header
  // alone rather than wait for them.
  r.feed(std::vector<uint8_t>{0x04, 0xff, 0xff, 0xff});
  auto f = r.next();
  ASSERT_FALSE(f);
  EXPECT_NE(f.error().to_string().find("too large"), std::string::npos);
}

TEST(RelayAddress, RoundTripsBothFamiliesAndUnmapsV4) {
  for (auto addr : {asio::ip::udp::endpoint(asio::ip::make_address("203.0.113.7"), 40000),
                    asio::ip::udp::endpoint(asio::ip::make_address("2001:db8::1"), 1),
                    asio::ip::udp::endpoint(asio::ip::make_address("::ffff:198.51.100.2"), 9)}) {
    std::vector<uint8_t> b;
    append_address(b, addr);
    auto back = read_address(b);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->port(), addr.port());
    // A v4-mapped IPv6 address is expected back as the plain IPv4 address it maps.
    if (addr.address().is_v6() && addr.address().to_v6().is_v4_mapped())
      EXPECT_EQ(back->address().to_string(), "198.51.100.2");
    else
      EXPECT_EQ(back->address(), addr.address());
  }
}

TEST(RelayCandidates, RoundTripAndRefuseWhatTheyCannotRead) {
  std::vector<asio::ip::udp::endpoint> many;
  // 20 endpoints that alternate between the two families, with ports 1 to 20.
  for (uint16_t i = 1; i <= 20; ++i)
    many.emplace_back(asio::ip::make_address(i % 2 ? "203.0.113.7" : "2001:db8::1"), i);
  std::vector<uint8_t> list;
  append_candidates(list, many);
  auto back = read_candidates(list);
  ASSERT_TRUE(back) << back.error().to_string();
  // Writing keeps only the first kMaxCandidates endpoints, so 20 in gives 16 back.
  EXPECT_EQ(*back, std::vector(many.begin(), many.begin() + kMaxCandidates)) << "the first 16";
  // An empty list reads back as no candidates, not as an error.
  EXPECT_TRUE(read_candidates({}).value().empty());

  std::vector<uint8_t> one;
  append_address(one, many[0]);
  // Three bad lists: one address more than the limit, one address missing its last byte, and one
  // address whose leading byte is set to 5.
  std::vector<uint8_t> seventeen = list;
  seventeen.insert(seventeen.end(), one.begin(), one.end());
  std::vector<uint8_t> cut(one.begin(), one.end() - 1);
  std::vector<uint8_t> family = one;
  family[0] = 5;
  for (const auto& bad : {seventeen, cut, family})
    EXPECT_FALSE(read_candidates(bad)) << bad.size() << " bytes";
}

TEST(RelayUpgrade, RequestAndAnswerAgree) {
  auto req = upgrade_request("relay.example:8443");
  // Keeps only the head, up to and including the blank line that ends it.
  auto head = req.substr(0, req.find("\r\n\r\n") + 4);
  auto parsed = parse_upgrade_request(head);
  ASSERT_TRUE(parsed) << parsed.error().to_string();
  EXPECT_EQ(parsed->host, "relay.example:8443");
  EXPECT_TRUE(check_upgrade_answer(upgrade_answer()));
}

TEST(RelayUpgrade, RefusesRequestsWithTheirStatus) {
  // Each malformed request must be refused with the HTTP status the relay would send back: 400,
  // 404 or 426.
  struct Case {
    std::string head;
    int status;
  } cases[] = {
      {"POST /zodazador-relay HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      {"GET /other HTTP/1.1\r\nHost: a\r\nConnection: Upgrade\r\nUpgrade: "
       "zodazador-relay/1\r\n\r\n",
       404},
      {"GET /zodazador-relay HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: zodazador-relay/1\r\n\r\n",
       400},
      {"GET /zodazador-relay HTTP/1.1\r\nHost: a\r\nHost: b\r\nConnection: upgrade\r\n"
       "Upgrade: zodazador-relay/1\r\n\r\n",
       400},
      {"GET /zodazador-relay HTTP/1.1\r\nHost: a\r\nConnection: keep-alive, Upgrade\r\n"
       "Upgrade: zodazador-relay/2\r\n\r\n",
       426},
      {"garbage", 400},
  };
  for (const auto& c : cases) {
    auto r = parse_upgrade_request(c.head);
    ASSERT_FALSE(r) << c.head;
    ASSERT_NE(r.error().find<HttpRefusal>(), nullptr);
    EXPECT_EQ(r.error().find<HttpRefusal>()->status, c.status) << c.head;
  }
}

TEST(RelayUpgrade, AnswerOtherThanTheSwitchIsAnError) {
  for (std::string_view head :
       {"HTTP/1.1 200 OK\r\n\r\n", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n",
        "SSH-2.0-x\r\n\r\n"})
    EXPECT_FALSE(check_upgrade_answer(head)) << head;
  // A refusal answer's status line is carried into the error text.
  auto r = check_upgrade_answer("HTTP/1.1 426 Upgrade Required\r\n\r\n");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "the relay answered 426 Upgrade Required");
}

// Changing either the challenge or the host must change the message.
TEST(RelayProof, MessageBindsChallengeAndHost) {
  std::vector<uint8_t> c1(32, 1), c2(32, 2);
  EXPECT_NE(proof_message(c1, "a"), proof_message(c2, "a"));
  EXPECT_NE(proof_message(c1, "a"), proof_message(c1, "b"));
}

TEST(Discovery, RequestAndAnswerRoundTrip) {
  TxId id{};
  id[0] = 5;
  id[11] = 6;
  auto req = discovery_request(id);
  EXPECT_EQ(req.size(), kDiscoveryRequestSize);
  EXPECT_EQ(read_discovery_request(req), id);
  asio::ip::udp::endpoint seen(asio::ip::make_address("2001:db8::9"), 7842);
  auto ans = discovery_answer(id, seen);
  // An answer no larger than its request keeps a relay from being used to multiply traffic toward
  // a forged source.
  EXPECT_LE(ans.size(), req.size()) << "an answer larger than its request amplifies";
  auto back = read_discovery_answer(ans);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->txid, id);
  EXPECT_EQ(back->seen, seen);
}

TEST(Discovery, MalformedFormsAreRefused) {
  TxId id{};
  auto req = discovery_request(id);
  auto short_req = req;
  short_req.pop_back();
  auto wrong_version = req;
  // A request with its byte 4 changed must no longer be read.
  wrong_version[4] = 2;
  EXPECT_FALSE(read_discovery_request(short_req));
  EXPECT_FALSE(read_discovery_request(wrong_version));
  EXPECT_FALSE(read_discovery_answer(req)) << "a request is no answer";
  auto ans = discovery_answer(id, {asio::ip::make_address("192.0.2.1"), 1});
  // Every strict prefix of the answer, the empty one included, must be refused.
  for (size_t cut = 0; cut < ans.size(); ++cut)
    EXPECT_FALSE(read_discovery_answer(std::span(ans).first(cut))) << cut;
  ans[17] = 5;  // family
  EXPECT_FALSE(read_discovery_answer(ans));
}

}  // namespace
}  // namespace zodazador::p2p::relay
