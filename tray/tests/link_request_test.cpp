#include "tray/src/ipc/link_request.hpp"

#include <gtest/gtest.h>

namespace zodazador::ipc {
namespace {

struct AllowCase {
  std::string name;
  std::string mode;
  std::vector<std::string> networks;
  std::optional<std::vector<std::string>> allow;  // none: refused
};

class ModeAndAllowCases : public testing::TestWithParam<AllowCase> {};

TEST_P(ModeAndAllowCases, GivesTheAllowListOrRefuses) {
  const AllowCase& c = GetParam();
  auto got = mode_and_allow(c.mode, c.networks);
  if (!c.allow) {
    ASSERT_FALSE(got);
    EXPECT_EQ(app::refusal_key(got.error()), "err.allow_required");
    return;
  }
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(got->mode, c.mode == "gateway" ? "gateway" : "self");
  EXPECT_EQ(got->allow, *c.allow);
}

std::vector<std::string> many(size_t n) {
  std::vector<std::string> v;
  for (size_t i = 0; i < n; ++i) v.push_back("10." + std::to_string(i) + ".0.0/16");
  return v;
}

using V = std::vector<std::string>;
INSTANTIATE_TEST_SUITE_P(
    Networks, ModeAndAllowCases,
    testing::Values(
        AllowCase{"two",
                  "gateway",
                  {"192.168.1.0/24", "10.0.0.0/8"},
                  V{"192.168.1.0/24:1-65535/*", "10.0.0.0/8:1-65535/*"}},
        AllowCase{"self_ignores_networks", "self", {"bad"}, V{}},
        AllowCase{"other_case_is_self", "Gateway", {"10.0.0.0/8"}, V{}},
        AllowCase{"loopback", "gateway", {"127.0.0.0/8"}, std::nullopt},
        AllowCase{"link_local", "gateway", {"169.254.1.0/24"}, std::nullopt},
        AllowCase{"multicast", "gateway", {"224.0.0.0/4"}, std::nullopt},
        AllowCase{"touches_zero", "gateway", {"0.0.0.0/1"}, std::nullopt},
        AllowCase{"covers_broadcast", "gateway", {"128.0.0.0/1"}, std::nullopt},
        AllowCase{"below_loopback", "gateway", {"126.0.0.0/8"}, V{"126.0.0.0/8:1-65535/*"}},
        AllowCase{"clear_of_all", "gateway", {"128.0.0.0/3"}, V{"128.0.0.0/3:1-65535/*"}},
        AllowCase{"plus_kept", "gateway", {"192.168.1.0/+24"}, V{"192.168.1.0/+24:1-65535/*"}},
        AllowCase{"two_slashes", "gateway", {"192.168.1.0/24/1"}, std::nullopt},
        AllowCase{"no_prefix", "gateway", {"192.168.1.0"}, std::nullopt},
        AllowCase{"leading_zero", "gateway", {"192.168.001.0/24"}, std::nullopt},
        AllowCase{"host_bits", "gateway", {"10.0.0.1/8"}, std::nullopt},
        AllowCase{"prefix_zero", "gateway", {"0.0.0.0/0"}, std::nullopt},
        AllowCase{"prefix_32", "gateway", {"10.0.0.1/32"}, std::nullopt},
        AllowCase{"lone_plus", "gateway", {"10.0.0.0/+"}, std::nullopt},
        AllowCase{"minus", "gateway", {"10.0.0.0/-8"}, std::nullopt},
        AllowCase{"three_parts", "gateway", {"10.0.0/8"}, std::nullopt},
        AllowCase{"over_255", "gateway", {"10.256.0.0/16"}, std::nullopt},
        AllowCase{"empty", "gateway", {}, std::nullopt},
        AllowCase{"sixty_five", "gateway", many(65), std::nullopt}),
    [](const auto& info) { return info.param.name; });

TEST(ModeAndAllow, SixtyFourNetworksPass) {
  auto got = mode_and_allow("gateway", many(64));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->allow.size(), 64u);
  EXPECT_EQ(got->allow[63], "10.63.0.0/16:1-65535/*");
}

TEST(AgentId, SixtyFourLowerHexOnly) {
  EXPECT_TRUE(files::is_agent_id(std::string(64, 'a')));
  EXPECT_FALSE(files::is_agent_id(std::string(63, 'a')));
  EXPECT_FALSE(files::is_agent_id(std::string(65, 'a')));
  EXPECT_FALSE(files::is_agent_id(std::string(64, 'A')));
}

}  // namespace
}  // namespace zodazador::ipc
