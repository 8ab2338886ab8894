// Retry tokens on their own, with a clock of the test's.

#include "p2p/src/quic/retry.hpp"

#include <gtest/gtest.h>

namespace zodazador::p2p::quic {
namespace {

using namespace std::chrono_literals;

const asio::ip::udp::endpoint kClient{asio::ip::make_address("127.0.0.2"), 4433};
const std::vector<uint8_t> kRetryId(16, 0x5a);
const std::vector<uint8_t> kFirstId(16, 0xc3);
constexpr uint32_t kV1 = 1;

TEST(RetryTokensTest, HoldForTheirAddressIdsAndTime) {
  uint64_t now = 1'000'000'000;
  RetryTokens tokens([&] { return now; });  // the endpoint's lifetime: 10 s
  const auto token = tokens.make(kV1, kClient, kRetryId, kFirstId);
  ASSERT_FALSE(token.empty());
  auto flipped = token;
  flipped[token.size() / 2] ^= 1;
  auto forged = token;
  for (size_t i = 1; i < forged.size(); ++i) forged[i] = uint8_t(i);
  const std::vector<uint8_t> foreign = {0x36, 1, 2, 3};  // not a Retry token of anyone's
  // Its last 8 bytes carry the time it was made again, unsealed, for the round trip.
  const std::vector<uint8_t> sealed_alone(token.begin(), token.end() - 8);

  using V = RetryTokens::Verdict;
  struct Case {
    const char* name;
    std::vector<uint8_t> token;
    asio::ip::udp::endpoint from;
    std::vector<uint8_t> dcid;
    uint64_t later_ns;
    V verdict;
  };
  const std::vector<Case> cases = {
      {"as made", token, kClient, kRetryId, 0, V::Valid},
      {"just before it expires", token, kClient, kRetryId, 10'000'000'000 - 1, V::Valid},
      {"expired", token, kClient, kRetryId, 10'000'000'001, V::Invalid},
      {"from another port", token, {kClient.address(), 4434}, kRetryId, 0, V::Invalid},
      {"from another address",
       token,
       {asio::ip::make_address("127.0.0.3"), 4433},
       kRetryId,
       0,
       V::Invalid},
      {"to another id", token, kClient, kFirstId, 0, V::Invalid},
      {"one bit altered", flipped, kClient, kRetryId, 0, V::Invalid},
      {"forged", forged, kClient, kRetryId, 0, V::Invalid},
      {"cut short", {token.begin(), token.begin() + 5}, kClient, kRetryId, 0, V::Invalid},
      {"none", {}, kClient, kRetryId, 0, V::None},
      {"another kind of token", foreign, kClient, kRetryId, 0, V::None},
      {"its time's copy cut off", sealed_alone, kClient, kRetryId, 0, V::Invalid},
  };
  const uint64_t made = now;
  for (const auto& c : cases) {
    now = made + c.later_ns;
    auto got = tokens.check(c.token, kV1, c.from, c.dcid);
    EXPECT_EQ(got.verdict, c.verdict) << c.name;
    if (c.verdict == V::Valid) {
      EXPECT_EQ(got.original_dcid, kFirstId) << c.name;
    }
  }
}

// A valid token tells how long ago it was made: the client's round trip, from its Retry to the
// packet that brought the token back. Its copy of that time is not sealed: altered, by some nine
// minutes either way, the token is still valid and tells nothing.
TEST(RetryTokensTest, TellTheRoundTripOfTheClientThatBroughtThemBack) {
  uint64_t now = 1'000'000'000;
  RetryTokens tokens([&] { return now; });
  const auto token = tokens.make(kV1, kClient, kRetryId, kFirstId);
  ASSERT_FALSE(token.empty());
  auto altered = token;
  altered[token.size() - 5] ^= 0x80;
  struct Case {
    const char* name;
    const std::vector<uint8_t>* token;
    std::chrono::nanoseconds after;
    std::optional<std::chrono::nanoseconds> round_trip;
  };
  const Case cases[] = {
      {"at once", &token, 0ns, 0ns},
      {"a device 150 ms away each way", &token, 300ms, 300ms},
      {"a satellite link", &token, 1'400ms, 1'400ms},
      {"its copy of the time altered", &altered, 300ms, std::nullopt},
  };
  const uint64_t made = now;
  for (const auto& c : cases) {
    now = made + uint64_t(c.after.count());
    auto got = tokens.check(*c.token, kV1, kClient, kRetryId);
    ASSERT_EQ(got.verdict, RetryTokens::Verdict::Valid) << c.name;
    EXPECT_EQ(got.round_trip, c.round_trip) << c.name;
  }
}

}  // namespace
}  // namespace zodazador::p2p::quic
