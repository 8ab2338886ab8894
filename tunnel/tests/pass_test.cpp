/*
 * Tests pass verification. verify_pass takes a verifier holding the portal public keys, the agent
 * id and a replay cache, plus a token, the presenting device id and a Unix time. It returns the
 * pass's claims or a PassError. The cases cover token syntax, what the signature covers, claim
 * parsing, audience and device, the time window, the order of checks, single use and session
 * reuse, and the per-agent replay cache, including under threads. They also check the refusal
 * texts, signing key decoding and the pre-authentication encoding against known vectors. Each
 * Passes test draws fresh seeds, so its replay cache starts empty.
 */
#include "tunnel/src/pass.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <thread>

#include "base/src/codec.hpp"
#include "base/src/crypto.hpp"
#include "base/src/text.hpp"
#include "testing/support/pass_signer.hpp"

namespace zodazador::pass {

// Lets gtest print a PassError as its refusal text in failure messages.
void PrintTo(PassError error, std::ostream* os) { *os << refusal_text(error); }

namespace {

using test::mint_pass;
using test::sign_pass;

// A fixed Unix time in seconds, used as the default issue time and verification time, so every
// window in these tests is measured from it.
constexpr uint64_t kNow = 1'800'000'000;

Seed new_seed() { return crypto::generate_seed().value(); }

using text::bytes;

// One binding (a fresh agent key, so a fresh replay cache) and one portal signing key.
class Passes : public ::testing::Test {
 protected:
  // Draws three seeds: the portal signing seed, the agent key and the device key. The device id is
  // the hex of that last public key. The verifier trusts only the portal's public key, and its
  // replay cache is looked up by agent key, so each test gets a cache of its own.
  Passes()
      : portal_(new_seed()),
        agent_key_(crypto::public_key(new_seed()).value()),
        agent_id_(hex::encode(agent_key_)),
        device_(hex::encode(crypto::public_key(new_seed()).value())) {
    verifier_.keys = {crypto::public_key(portal_).value()};
    verifier_.id = agent_id_;
    verifier_.replay = replay_cache_of(agent_key_);
  }

  // Valid claims for this agent and device, issued at kNow with a 120-second lifetime. Passing
  // another jti gives a pass that does not collide with earlier ones in the replay cache.
  PassClaims claims(std::string jti = "jti-1") const {
    PassClaims c;
    c.sub = "alice@example.org";
    c.aud = agent_id_;
    c.node = device_;
    c.db = 3;
    c.cid = 42;
    c.tgt = Target{"10.0.0.5", 3389, "tcp"};
    c.jti = std::move(jti);
    c.iat = kNow;
    c.exp = kNow + 120;
    return c;
  }

  // Signs with the portal seed and binds the agent id as implicit assertion, so the pass verifies
  // only for this agent.
  std::string mint(const PassClaims& c) const { return mint_pass(c, portal_, agent_id_).value(); }
  // Signs an arbitrary message, so tests can feed claim text that mint could not produce.
  std::string sign(std::string_view message) const {
    return sign_pass(message, portal_, agent_id_).value();
  }

  // Presents the token as device_ at kNow unless a time is given.
  std::expected<PassClaims, PassError> verify(std::string_view token, uint64_t now = kNow) {
    return verify_pass(verifier_, token, device_, now);
  }

  Seed portal_;
  crypto::PublicKey agent_key_;
  std::string agent_id_;
  std::string device_;
  PassVerifier verifier_;
};

// Adds a test failure when the pass was accepted, returning Malformed in that case; otherwise
// returns the refusal.
PassError error_of(const std::expected<PassClaims, PassError>& r) {
  EXPECT_FALSE(r) << "accepted";
  return r ? PassError::Malformed : r.error();
}

TEST_F(Passes, AcceptsAValidPassAndReturnsItsClaims) {
  PassClaims c = claims();
  c.who = "Alice";
  c.ses = true;
  auto r = verify(mint(c));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, c);
}

// The second pass uses jti-2 because jti-1 was spent by the first verification. A null who reads
// as absent, and the unknown nested "extra" member is ignored.
TEST_F(Passes, OptionalClaimsMayBeAbsentOrNull) {
  auto plain = test::claims_json(claims());
  plain.erase("ses");
  auto r = verify(sign(plain.dump()));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->who, std::nullopt);
  EXPECT_FALSE(r->ses);

  auto with_null = test::claims_json(claims("jti-2"));
  with_null["who"] = nullptr;
  with_null["extra"] = {{"nested", {1, 2.5, "x"}}};
  r = verify(sign(with_null.dump()));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->who, std::nullopt);
}

TEST_F(Passes, TokenFormat) {
  const std::string good = mint(claims());
  // The base64url of the message followed by the signature. The minted pass has no footer, so this
  // is everything after the header.
  const std::string payload = good.substr(kHeader.size());
  // A 64-byte payload holds only a signature and no message, so it is Malformed. 65 bytes leave
  // one message byte and reach the signature check.
  const std::vector<uint8_t> bytes64(64, 7), bytes65(65, 7);
  struct Case {
    std::string token;
    PassError error;
  };
  const Case cases[] = {
      {"", PassError::Malformed},
      {"v4.public", PassError::Malformed},
      {"v4.public.", PassError::Malformed},
      {"v4.public..", PassError::Malformed},
      {"V4.public." + payload, PassError::Malformed},
      {"v4.local." + payload, PassError::Malformed},
      {"v3.public." + payload, PassError::Malformed},
      {" " + good, PassError::Malformed},
      {good + ".e30.e30", PassError::Malformed},  // five parts
      {good + "=", PassError::Malformed},
      {good.substr(0, 20) + "+" + good.substr(21), PassError::Malformed},
      {good + ".@@", PassError::Malformed},
      {good + ".e30=", PassError::Malformed},
      {"v4.public." + b64url::encode(bytes64), PassError::Malformed},
      // One byte of message is enough to reach the signature check.
      {"v4.public." + b64url::encode(bytes65), PassError::BadSignature},
  };
  // Covers case-sensitive headers, the only accepted version and purpose, extra parts, padding,
  // characters outside the url alphabet, and undecodable footers.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    EXPECT_EQ(error_of(verify(c.token)), c.error);
  }
  // Unused low bits must be zero: the last character of a 65-byte payload carries two of them.
  std::string clean = b64url::encode(std::vector<uint8_t>(65, 0));
  // 65 bytes encode as 84 characters for 63 bytes plus 3 for the last 2. Those 3 characters hold
  // 18 bits for 16, so the last character has two unused low bits. 'A' leaves them zero; 'B' sets
  // one.
  ASSERT_EQ(clean.back(), 'A');
  EXPECT_EQ(error_of(verify("v4.public." + clean)), PassError::BadSignature);
  clean.back() = 'B';
  EXPECT_EQ(error_of(verify("v4.public." + clean)), PassError::Malformed);
}

TEST_F(Passes, FooterIsSigned) {
  auto token = mint_pass(claims(), portal_, agent_id_, R"({"kid":"k1"})").value();
  ASSERT_TRUE(verify(token));
  // Another footer, and no footer at all, both break the signature.
  auto dot = token.rfind('.');
  auto other = mint_pass(claims("jti-2"), portal_, agent_id_, R"({"kid":"k2"})").value();
  // Pairs the second pass's header and payload with the first pass's footer. The second signature
  // covers the k2 footer, so the k1 footer fails it.
  std::string swapped = other.substr(0, other.rfind('.')) + token.substr(dot);
  EXPECT_EQ(error_of(verify(swapped)), PassError::BadSignature);
  EXPECT_EQ(error_of(verify(other.substr(0, other.rfind('.')))), PassError::BadSignature);
}

TEST_F(Passes, SignatureChecks) {
  PassClaims c = claims();
  // Signed for another agent: the implicit assertion differs, so the signature fails before
  // the audience is read.
  std::string other_agent(64, 'a');
  // Binds a 64-character id of 'a's as implicit assertion, which differs from agent_id_.
  auto for_other = mint_pass(c, portal_, other_agent).value();
  EXPECT_EQ(error_of(verify(for_other)), PassError::BadSignature);

  // A flipped message bit.
  auto payload = b64url::decode(mint(c).substr(kHeader.size())).value();
  // Byte 5 lies in the JSON message, since the payload starts with the message and ends with the
  // 64-byte signature.
  payload[5] ^= 1;
  EXPECT_EQ(error_of(verify("v4.public." + b64url::encode(payload))), PassError::BadSignature);

  // Signed by a key the binding does not have.
  auto stranger = mint_pass(c, new_seed(), agent_id_).value();
  EXPECT_EQ(error_of(verify(stranger)), PassError::BadSignature);

  // The second key of the list verifies.
  verifier_.keys.insert(verifier_.keys.begin(), crypto::public_key(new_seed()).value());
  // The portal key now sits second, so a pass is accepted when any listed key verifies it, not
  // only the first.
  EXPECT_TRUE(verify(mint(c)));

  // No keys: nothing verifies.
  verifier_.keys.clear();
  // Uses jti-2 because jti-1 was spent just above. With no keys the refusal is BadSignature, not
  // Replayed.
  EXPECT_EQ(error_of(verify(mint(claims("jti-2")))), PassError::BadSignature);
}

// Every message is signed properly, so each refusal comes from claim parsing. Required members
// must be present and of exact type. Ports outside the 16-bit range, negative db and float numbers
// are refused, as are duplicate keys, trailing text, a non-object top level, invalid UTF-8 and
// non-JSON.
TEST_F(Passes, MalformedClaimsAfterAValidSignature) {
  auto json = [&](auto edit) {
    auto j = test::claims_json(claims());
    edit(j);
    return j.dump();
  };
  const std::string cases[] = {
      json([](auto& j) { j.erase("cid"); }),
      json([](auto& j) { j.erase("sub"); }),
      json([](auto& j) { j["tgt"].erase("proto"); }),
      json([](auto& j) { j["tgt"]["port"] = 70000; }),
      json([](auto& j) { j["tgt"]["port"] = -1; }),
      json([](auto& j) { j["tgt"]["port"] = 3389.0; }),
      json([](auto& j) { j["tgt"] = "10.0.0.5:3389"; }),
      json([](auto& j) { j["db"] = -3; }),
      json([](auto& j) { j["iat"] = 1.8e9; }),
      json([](auto& j) { j["exp"] = "1800000120"; }),
      json([](auto& j) { j["sub"] = 5; }),
      json([](auto& j) { j["jti"] = nullptr; }),
      json([](auto& j) { j["who"] = 5; }),
      json([](auto& j) { j["ses"] = "true"; }),
      json([](auto& j) { j["ses"] = nullptr; }),
      R"({"sub":"a","sub":"b"})",
      json([](auto&) {}) + " x",
      R"(["alice"])",
      "{\"sub\":\"\xff\"}",
      "not json",
  };
  for (const auto& message : cases) {
    SCOPED_TRACE(message);
    EXPECT_EQ(error_of(verify(sign(message))), PassError::Malformed);
  }
  // A duplicate key inside the claims that otherwise pass.
  std::string dup = json([](auto&) {});
  // Inserts just after the opening brace, so the object holds jti twice while both values are well
  // formed.
  dup.insert(1, R"("jti":"other",)");
  EXPECT_EQ(error_of(verify(sign(dup))), PassError::Malformed);
  // A valid signature over malformed claims spends nothing.
  EXPECT_EQ(verifier_.replay->size(), 0u);
}

TEST_F(Passes, AudienceAndDevice) {
  PassClaims c = claims();
  c.aud = std::string(64, 'b');
  EXPECT_EQ(error_of(verify(mint(c))), PassError::OtherAgent);

  c = claims();
  c.node = std::string(64, 'c');
  EXPECT_EQ(error_of(verify(mint(c))), PassError::OtherDevice);

  // Byte for byte: the same id in upper case is another device.
  c = claims();
  std::string upper = device_;
  // Ids are compared byte for byte, so the upper-case hex of the real device is refused.
  for (auto& ch : upper) ch = char(toupper(ch));
  c.node = upper;
  EXPECT_EQ(error_of(verify(mint(c))), PassError::OtherDevice);
}

struct TimeCase {
  const char* name;
  uint64_t iat, exp, now;
  // Empty means the pass must be accepted at now.
  std::optional<PassError> error;  // none: accepted
};

class PassTimes : public Passes, public ::testing::WithParamInterface<TimeCase> {};

TEST_P(PassTimes, Boundaries) {
  const auto& t = GetParam();
  PassClaims c = claims();
  c.iat = t.iat;
  c.exp = t.exp;
  auto r = verify(mint(c), t.now);
  if (t.error) {
    EXPECT_EQ(error_of(r), *t.error);
  } else {
    EXPECT_TRUE(r) << refusal_text(r.error());
  }
}

constexpr uint64_t T = kNow;
constexpr uint64_t kMax = UINT64_MAX;
// Lifetime exp minus iat may be 0 to 300 seconds; exp before iat counts as TooLong. iat may lead
// now by 60s and now may pass exp by 60s: iat T+61 is NotYetValid, exp T-61 is Expired. In
// far_future_clock now minus exp is 50, which is accepted, though exp plus 60 would exceed
// UINT64_MAX.
INSTANTIATE_TEST_SUITE_P(
    Table, PassTimes,
    ::testing::Values(TimeCase{"lifetime_300", T, T + 300, T, std::nullopt},
                      TimeCase{"lifetime_301", T, T + 301, T, PassError::TooLong},
                      TimeCase{"lifetime_0", T, T, T, std::nullopt},
                      TimeCase{"exp_before_iat", T, T - 1, T, PassError::TooLong},
                      TimeCase{"iat_now_plus_60", T + 60, T + 120, T, std::nullopt},
                      TimeCase{"iat_now_plus_61", T + 61, T + 120, T, PassError::NotYetValid},
                      TimeCase{"now_exp_plus_60", T - 200, T - 60, T, std::nullopt},
                      TimeCase{"now_exp_plus_61", T - 200, T - 61, T, PassError::Expired},
                      // Lifetime is judged before the clock.
                      TimeCase{"too_long_and_future", T + 1000, T + 2000, T, PassError::TooLong},
                      TimeCase{"too_long_and_expired", 0, 1000, T, PassError::TooLong},
                      TimeCase{"clock_before_1970", 0, 100, 0, std::nullopt},
                      // Times near the end of the range must not wrap around.
                      TimeCase{"far_future_pass", kMax - 100, kMax, T, PassError::NotYetValid},
                      TimeCase{"far_future_clock", kMax - 100, kMax - 50, kMax, std::nullopt},
                      TimeCase{"clock_at_end", T, T + 10, kMax, PassError::Expired}),
    [](const auto& info) { return std::string(info.param.name); });

// Checks run agent, then device, then time, then replay.
TEST_F(Passes, OrderOfChecks) {
  // Another device and expired: the device is checked first.
  PassClaims c = claims();
  c.node = std::string(64, 'c');
  c.exp = kNow - 100;
  c.iat = kNow - 200;
  EXPECT_EQ(error_of(verify(mint(c))), PassError::OtherDevice);
  // Another agent and another device: the agent first.
  c.aud = std::string(64, 'b');
  EXPECT_EQ(error_of(verify(mint(c))), PassError::OtherAgent);
  // A spent pass that has also expired reports the expiry.
  c = claims();
  auto token = mint(c);
  ASSERT_TRUE(verify(token));
  // The pass was spent just above, yet at exp+61 the answer is Expired, not Replayed.
  EXPECT_EQ(error_of(verify(token, c.exp + 61)), PassError::Expired);
}

TEST_F(Passes, SingleUse) {
  auto token = mint(claims());
  ASSERT_TRUE(verify(token));
  EXPECT_EQ(error_of(verify(token)), PassError::Replayed);
  // Still refused 100 seconds later, inside the window.
  EXPECT_EQ(error_of(verify(token, kNow + 100)), PassError::Replayed);
  // Another pass id is its own.
  EXPECT_TRUE(verify(mint(claims("jti-2"))));
}

// Only ses together with proto exactly "web" or "ftp" makes a pass reusable; case and trailing
// spaces matter. A counter gives each case its own jti so cases do not spend each other's passes.
TEST_F(Passes, SessionPassesOnWebAndFtp) {
  struct Case {
    const char* proto;
    bool ses;
    bool reusable;
  };
  const Case cases[] = {
      {"web", true, true},  {"ftp", true, true},   {"tcp", true, false},
      {"ard", true, false}, {"web", false, false}, {"ftp", false, false},
      {"Web", true, false}, {"FTP", true, false},  {"web ", true, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.proto) + (c.ses ? " ses" : ""));
    PassClaims p = claims("ses-" + std::to_string(n++));
    p.tgt.proto = c.proto;
    p.ses = c.ses;
    auto token = mint(p);
    ASSERT_TRUE(verify(token));
    // Three more presentations after the first acceptance, at kNow, kNow+1 and kNow+2.
    for (int i = 0; i < 3; ++i) {
      auto again = verify(token, kNow + i);
      if (c.reusable) {
        EXPECT_TRUE(again);
      } else {
        EXPECT_EQ(error_of(again), PassError::Replayed);
      }
    }
  }
}

TEST_F(Passes, SessionPassLastsUntilExpiryAllowance) {
  PassClaims p = claims();
  p.tgt.proto = "web";
  p.ses = true;
  auto token = mint(p);
  ASSERT_TRUE(verify(token));
  // Reuse lasts through the same 60-second allowance as the expiry check, and one second more is
  // refused.
  EXPECT_TRUE(verify(token, p.exp + 60));
  EXPECT_EQ(error_of(verify(token, p.exp + 61)), PassError::Expired);
}

TEST_F(Passes, RefusedPassesSpendNothing) {
  PassClaims c = claims();
  auto token = mint(c);
  // Expired, too early, or presented by the wrong device: refused, and the id stays unspent.
  EXPECT_EQ(error_of(verify(token, c.exp + 61)), PassError::Expired);
  EXPECT_EQ(error_of(verify(token, c.exp + 61)), PassError::Expired);
  EXPECT_EQ(error_of(verify(token, c.iat - 61)), PassError::NotYetValid);
  EXPECT_EQ(error_of(verify_pass(verifier_, token, std::string(64, 'd'), kNow)),
            PassError::OtherDevice);
  // None of the refused presentations added an entry; only the acceptance below does.
  EXPECT_EQ(verifier_.replay->size(), 0u);
  EXPECT_TRUE(verify(token));
  EXPECT_EQ(verifier_.replay->size(), 1u);
}

TEST_F(Passes, SpentIdsArePurgedAfterTheirAllowance) {
  PassClaims first = claims("first");
  ASSERT_TRUE(verify(mint(first)));
  PassClaims second = claims("second");
  // Starts second at the moment it is verified, so it is inside its window at first.exp+60.
  second.iat = first.exp + 60;
  second.exp = second.iat + 100;
  // At exp + 60 the first entry is still there; one second later it is gone.
  ASSERT_TRUE(verify(mint(second), first.exp + 60));
  // first.exp is kNow+120. At kNow+180 the first entry is kept beside the second.
  EXPECT_EQ(verifier_.replay->size(), 2u);
  PassClaims third = claims("third");
  third.iat = second.iat;
  third.exp = second.exp;
  ASSERT_TRUE(verify(mint(third), first.exp + 61));
  // At kNow+181 the first entry is dropped during this verification and third is added, so the
  // size stays 2.
  EXPECT_EQ(verifier_.replay->size(), 2u);
}

TEST_F(Passes, SpentAcrossAnEndpointRestart) {
  auto token = mint(claims());
  ASSERT_TRUE(verify(token));
  // A restarted endpoint builds a new verifier and takes its binding's cache from the table.
  PassVerifier restarted{verifier_.keys, agent_id_, replay_cache_of(agent_key_)};
  // The same agent key yields the same shared cache, so the restarted verifier sees the earlier
  // spend.
  EXPECT_EQ(restarted.replay, verifier_.replay);
  EXPECT_EQ(error_of(verify_pass(restarted, token, device_, kNow)), PassError::Replayed);
  // Another binding has a cache of its own.
  auto other = replay_cache_of(crypto::public_key(new_seed()).value());
  EXPECT_NE(other, verifier_.replay);
  EXPECT_EQ(other->size(), 0u);
}

TEST_F(Passes, ReadsTheClock) {
  ManualClock clock(kNow);
  auto token = mint(claims());
  // The ManualClock overload reads the Unix time from the clock. Here exp+61 is refused as
  // Expired, and the refusal spends nothing, so kNow then accepts.
  clock.set_unix(claims().exp + 61);
  EXPECT_EQ(error_of(verify_pass(verifier_, token, device_, clock)), PassError::Expired);
  clock.set_unix(kNow);
  EXPECT_TRUE(verify_pass(verifier_, token, device_, clock));
}

TEST_F(Passes, RacingStreamsSpendAPassOnce) {
  constexpr int kRounds = 100;
  constexpr int kThreads = 4;
  std::vector<std::string> tokens;
  for (int round = 0; round < kRounds; ++round) {
    PassClaims c = claims("race-" + std::to_string(round));
    if (round % 2 == 1) {  // every other round: a web session pass, which every stream may use
      c.tgt.proto = "web";
      c.ses = true;
    }
    tokens.push_back(mint(c));
  }
  // Atomic because threads add to the same round's counter at once.
  std::vector<std::atomic<int>> accepted(kRounds);
  // Every thread waits here each round, so all four present the same token together.
  std::barrier start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int round = 0; round < kRounds; ++round) {
        start.arrive_and_wait();
        if (verify_pass(verifier_, tokens[round], device_, kNow)) ++accepted[round];
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int round = 0; round < kRounds; ++round) {
    // A session web pass is accepted by every thread; any other pass is accepted exactly once.
    EXPECT_EQ(accepted[round].load(), round % 2 == 1 ? kThreads : 1) << "round " << round;
  }
}

TEST(PassRefusals, Texts) {
  const std::pair<PassError, std::string_view> texts[] = {
      {PassError::Malformed, "pass is malformed"},
      {PassError::BadSignature, "pass signature is invalid"},
      {PassError::OtherAgent, "pass is for another agent"},
      {PassError::OtherDevice, "pass was issued to another device"},
      {PassError::NotYetValid, "pass is not valid yet (clock skew?)"},
      {PassError::Expired, "pass has expired"},
      {PassError::TooLong, "pass lifetime exceeds the limit"},
      {PassError::Replayed, "pass was already used"},
  };
  for (const auto& [error, text] : texts) EXPECT_EQ(refusal_text(error), text);
}

TEST(PassConnectionTypes, WebOrFtp) {
  EXPECT_TRUE(is_web_or_ftp("web"));
  EXPECT_TRUE(is_web_or_ftp("ftp"));
  for (std::string_view other : {"", "tcp", "ard", "WEB", "Ftp", "webx", "we"}) {
    EXPECT_FALSE(is_web_or_ftp(other)) << other;
  }
  // The view's length of 4 counts the NUL, so the text must match over its full length.
  EXPECT_FALSE(is_web_or_ftp(std::string_view("ftp\0", 4)));
}

TEST(SigningKeys, Decode) {
  const std::string lower = "1eb9dbbbbc047c03fd70604e0071f0987e16b28b757225c11f00415d0e20b1a2";
  std::string upper = lower;
  for (auto& ch : upper) ch = char(toupper(ch));
  auto key = decode_signing_key(lower);
  ASSERT_TRUE(key);
  // The first and last bytes come from the first and last hex pairs.
  EXPECT_EQ((*key)[0], 0x1e);
  EXPECT_EQ((*key)[31], 0xa2);
  // Upper-case hex decodes to the same key.
  EXPECT_EQ(decode_signing_key(upper), key);
  for (const std::string& bad :
       {lower.substr(0, 63), lower + "a2", lower.substr(0, 62), lower.substr(0, 63) + "g",
        std::string(), lower + " ", "0x" + lower.substr(2), lower.substr(0, 62) + "\xc3\xa9"}) {
    EXPECT_EQ(decode_signing_key(bad), std::nullopt) << bad;
  }
}

// Known answers from the public version 4 test vectors: the pre-authentication encoding and the
// signature it carries must match byte for byte.
TEST(Pae, KnownEncodings) {
  // Encoding: an 8-byte little-endian count of pieces, then for each piece an 8-byte little-endian
  // length and its bytes. For {"test"}: count 1, length 4, then the four letters.
  EXPECT_EQ(pae({}), std::vector<uint8_t>({0, 0, 0, 0, 0, 0, 0, 0}));
  const std::span<const uint8_t> empty[] = {bytes("")};
  EXPECT_EQ(pae(empty), std::vector<uint8_t>({1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  const std::span<const uint8_t> test[] = {bytes("test")};
  EXPECT_EQ(pae(test), std::vector<uint8_t>(
                           {1, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 't', 'e', 's', 't'}));
}

TEST(Pae, PublicTestVectors) {
  auto seed_bytes =
      hex::decode("b4cbfb43df4ce210727d953e4a713307fa19bb7d9f85041438d9e11b942a3774").value();
  Seed seed;
  std::copy(seed_bytes.begin(), seed_bytes.end(), seed.data());
  auto key = decode_signing_key("1eb9dbbbbc047c03fd70604e0071f0987e16b28b757225c11f00415d0e20b1a2");
  ASSERT_TRUE(key);
  // The seed's public key must equal the decoded key, so one key pair signs and checks both
  // vectors.
  EXPECT_EQ(crypto::public_key(seed).value(), *key);

  const std::string message =
      R"({"data":"this is a signed message","exp":"2022-01-01T00:00:00+00:00"})";
  struct Vector {
    std::string footer, implicit, token;
  };
  const Vector vectors[] = {
      {"", "",
       "v4.public.eyJkYXRhIjoidGhpcyBpcyBhIHNpZ25lZCBtZXNzYWdlIiwiZXhwIjoiMjAyMi0wMS0wMVQwMDow"
       "MDowMCswMDowMCJ9bg_XBBzds8lTZShVlwwKSgeKpLT3yukTw6JUz3W4h_ExsQV-P0V54zemZDcAxFaSeef1Ql"
       "XEFtkqxT1ciiQEDA"},
      {R"({"kid":"zVhMiPBP9fRf2snEcT7gFTioeA9COcNy9DfgL1W60haN"})", R"({"test-vector":"4-S-3"})",
       "v4.public.eyJkYXRhIjoidGhpcyBpcyBhIHNpZ25lZCBtZXNzYWdlIiwiZXhwIjoiMjAyMi0wMS0wMVQwMDow"
       "MDowMCswMDowMCJ9NPWciuD3d0o5eXJXG5pJy-DiVEoyPYWs1YSTwWHNJq6DZD3je5gf-0M4JR9ipdUSJbIovz"
       "mBECeaWmaqcaP0DQ.eyJraWQiOiJ6VmhNaVBCUDlmUmYyc25FY1Q3Z0ZUaW9lQTlDT2NOeTlEZmdMMVc2MGhhTiJ9"},
  };
  for (const auto& v : vectors) {
    // Signs header, message, footer and implicit assertion in that order. The token carries only
    // message, signature and footer; the implicit assertion is left out.
    const std::span<const uint8_t> pieces[] = {bytes(kHeader), bytes(message), bytes(v.footer),
                                               bytes(v.implicit)};
    auto signed_part = pae(pieces);
    auto signature = crypto::sign(seed, signed_part).value();
    std::vector<uint8_t> payload(message.begin(), message.end());
    payload.insert(payload.end(), signature.begin(), signature.end());
    std::string token = std::string(kHeader) + b64url::encode(payload);
    // An empty footer adds no fourth part.
    if (!v.footer.empty()) token += "." + b64url::encode(bytes(v.footer));
    EXPECT_EQ(token, v.token);
    EXPECT_TRUE(crypto::verify(*key, signed_part, signature));
  }
}

}  // namespace
}  // namespace zodazador::pass
