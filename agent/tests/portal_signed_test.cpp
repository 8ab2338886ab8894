/*
 * Tests the signed heartbeat and unlink requests against the HTTPS test portal from PortalTest.
 * Each test makes a fresh key and sends with a manual clock. It then reads the recorded request
 * back from the test portal and checks the signature against the exact text that should be signed.
 * The fixture's TearDown fails the test if the portal noted any problem with a request, so a test
 * that provokes a refusal drops the portal first.
 */
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/src/portal/signed.hpp"
#include "agent/tests/portal_fixture.hpp"
#include "base/src/codec.hpp"
#include "base/src/crypto.hpp"
#include "base/src/time.hpp"

namespace zodazador::portal {
namespace {

using test::PortalTest;
using test::ScriptedReply;
using test::TestPortal;
using ::testing::StartsWith;

// A signing identity whose agent id is always the hex form of the public key derived from its
// seed, so id and key match.
struct Key {
  Seed seed;
  std::string agent_id;
  crypto::PublicKey public_key;
};

Key make_key() {
  Key k;
  k.seed = *crypto::generate_seed();
  k.public_key = *crypto::public_key(k.seed);
  k.agent_id = hex::encode(k.public_key);
  return k;
}

// True only when sig_hex decodes as hex and is a valid signature by k over the raw bytes of text;
// bad hex gives false instead of a decode error.
bool verifies(const Key& k, const std::string& text, const std::string& sig_hex) {
  auto sig = hex::decode(sig_hex);
  return sig && crypto::verify(
                    k.public_key,
                    std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()), *sig);
}

// Each test gets its own key and a clock fixed at 1765000000 seconds, the timestamp every expected
// signed text spells out.
class SignedRequestTest : public PortalTest {
 protected:
  Key key_ = make_key();
  ManualClock clock_{1'765'000'000};
};

// A missing relay still leaves its empty slot when sessions follow, so no relay with sessions
// signs "zodazador-hb|{id}|1765000000||{digest}", while no sessions adds nothing after the relay.
TEST_F(SignedRequestTest, HeartbeatSignsThreeFourOrFiveFields) {
  const std::string sessions = R"([{"user":"ann","bytes":12}])";
  // The signed text carries the hex SHA-256 of the sessions JSON, not the JSON itself.
  const std::string digest = hex::encode(crypto::sha256(sessions));
  struct Case {
    std::optional<std::string> relay;
    std::optional<std::string> sessions;
    std::string signed_text_tail;  // after "zodazador-hb|{id}|{ts}"
  };
  std::vector<Case> cases = {
      {std::nullopt, std::nullopt, ""},
      {"https://relay.example/", std::nullopt, "|https://relay.example/"},
      {std::nullopt, sessions, "||" + digest},
      {"https://relay.example/", sessions, "|https://relay.example/|" + digest},
  };
  // One default reply answers all four heartbeats the loop sends.
  portal_->set_default("/api/link/heartbeat", ScriptedReply::json(200, {{"ok", true}}));
  Portal p = client();
  for (const auto& c : cases) {
    PortalAnswer a = send_heartbeat(p, key_.agent_id, key_.seed, c.relay, c.sessions, &clock_);
    ASSERT_TRUE(a.success()) << c.signed_text_tail;
    // back() picks the request just sent, since earlier rounds of the loop left theirs in the
    // portal's log.
    auto body = portal_->requests("/api/link/heartbeat").back().json();
    std::string expected_text =
        fmt::format("zodazador-hb|{}|1765000000{}", key_.agent_id, c.signed_text_tail);
    EXPECT_TRUE(verifies(key_, expected_text, body["sig"].get<std::string>())) << expected_text;
    // heartbeat_text must produce the very string the signature covers.
    EXPECT_EQ(heartbeat_text(key_.agent_id, 1765000000, c.relay, c.sessions), expected_text);
    EXPECT_EQ(body["agent_id"], key_.agent_id);
    EXPECT_EQ(body["ts"], 1765000000u);
    EXPECT_EQ(body["version"], "1.2.3");
    EXPECT_EQ(body["os"], "linux");
    // The relay field is in the body only when a relay was given.
    EXPECT_EQ(body.contains("relay"), c.relay.has_value());
    if (c.sessions) {
      // Carried as one string whose hash the portal can check.
      ASSERT_TRUE(body["sessions_json"].is_string());
      EXPECT_EQ(body["sessions_json"], *c.sessions);
    } else {
      EXPECT_FALSE(body.contains("sessions_json"));
    }
  }
}

// A 403 still counts as a reply: its status and body come back as the portal sent them rather than
// as an error.
TEST_F(SignedRequestTest, HeartbeatAnswerComesBackUnchanged) {
  portal_->script("/api/link/heartbeat",
                  ScriptedReply::json(403, {{"error", "agent_revoked"}, {"revoked", true}}));
  PortalAnswer a = send_heartbeat(client(), key_.agent_id, key_.seed, {}, {}, &clock_);
  ASSERT_TRUE(a.reply());
  EXPECT_EQ(a.reply()->status, 403);
  EXPECT_EQ(a.reply()->body["revoked"], true);
}

TEST_F(SignedRequestTest, ClockBefore1970SendsZero) {
  // The system clock's reading before 1970 is turned into 0 by the time base.
  EXPECT_EQ(time::unix_seconds(std::chrono::system_clock::time_point(std::chrono::seconds(-5))),
            0u);
  ManualClock zero(0);
  portal_->set_default("/api/link/heartbeat", ScriptedReply::json(200, {}));
  portal_->set_default("/api/link/unlink", ScriptedReply::empty(200));
  ASSERT_TRUE(send_heartbeat(client(), key_.agent_id, key_.seed, {}, {}, &zero).success());
  ASSERT_TRUE(send_unlink(client(), key_.seed, key_.agent_id, &zero));
  EXPECT_EQ(portal_->requests("/api/link/heartbeat").at(0).json()["ts"], 0u);
  EXPECT_EQ(portal_->requests("/api/link/unlink").at(0).json()["ts"], 0u);
}

// The test portal checks the signature against the agent id's key, so a signature by another seed
// is refused with 401 and noted as one problem.
TEST_F(SignedRequestTest, PortalRefusesASignatureByAnotherKey) {
  Key other = make_key();
  PortalAnswer a = send_heartbeat(client(), key_.agent_id, other.seed, {}, {}, &clock_);
  ASSERT_TRUE(a.reply());
  EXPECT_EQ(a.reply()->status, 401);
  EXPECT_EQ(error_code(a.reply()->body), "invalid_signature");
  EXPECT_EQ(portal_->problems().size(), 1u);
  // Resetting portal_ makes TearDown skip its problem check, which would otherwise fail on this
  // expected refusal.
  portal_.reset();  // the refusal was the point; no problems left to report
}

TEST_F(SignedRequestTest, UnlinkSignsItsTextAndReadsTheAnswer) {
  portal_->script("/api/link/unlink", ScriptedReply::empty(200));
  ASSERT_TRUE(send_unlink(portal_->url(), key_.seed, key_.agent_id, &clock_));
  auto r = portal_->requests("/api/link/unlink").at(0);
  // The body is compared byte for byte: keys in sorted order, two-space indent, ts as a number.
  EXPECT_EQ(r.body, fmt::format("{{\n  \"agent_id\": \"{}\",\n  \"sig\": \"{}\",\n  \"ts\": "
                                "1765000000\n}}",
                                key_.agent_id, r.json()["sig"].get<std::string>()));
  EXPECT_TRUE(verifies(key_, "zodazador-unlink|" + key_.agent_id + "|1765000000",
                       r.json()["sig"].get<std::string>()));

  portal_->script("/api/link/unlink", ScriptedReply::json(401, {{"error", "invalid_signature"}}));
  auto refused = send_unlink(portal_->url(), key_.seed, key_.agent_id, &clock_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "the portal refused: invalid_signature");

  // The error text takes the body's error or message field, and "HTTP" with the status when the
  // body is empty.
  for (const auto& [reply, text] : std::vector<std::pair<ScriptedReply, std::string>>{
           {ScriptedReply::json(500, {{"message", "Try later."}}),
            "the portal refused: Try later."},
           {ScriptedReply::empty(502), "the portal refused: HTTP 502"},
           {ScriptedReply::empty(500), "the portal refused: HTTP 500"},
           {ScriptedReply::json(503, {{"error", "maintenance"}}),
            "the portal refused: maintenance"}}) {
    SCOPED_TRACE(text);
    portal_->script("/api/link/unlink", reply);
    EXPECT_EQ(send_unlink(portal_->url(), key_.seed, key_.agent_id).error().to_string(), text);
  }
}

// The portal is stopped before the request, so nothing answers at its URL.
TEST_F(SignedRequestTest, UnlinkToAnUnreachablePortal) {
  auto gone = TestPortal::start({.tls = false});
  std::string url = (*gone)->url();
  (*gone)->stop();
  auto r = send_unlink(url, key_.seed, key_.agent_id);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().to_string(), StartsWith("portal unreachable: "));
  // A cause must follow the prefix.
  EXPECT_GT(r.error().to_string().size(), std::string("portal unreachable: ").size());
}

}  // namespace
}  // namespace zodazador::portal
