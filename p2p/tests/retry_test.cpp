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

}  // namespace
}  // namespace zodazador::p2p::quic
