#include "tray/src/ipc/link_request.hpp"

#include <gtest/gtest.h>

#include "agent/src/enroll/allow_check.hpp"

namespace zodazador::ipc {
namespace {

using files::BindingMode;

// allow is the expected list, or none when mode_and_allow must refuse.
struct AllowCase {
  std::string name;
  BindingMode mode;
  std::vector<std::string> networks;
  std::optional<std::vector<std::string>> allow;  // none: refused
};

class ModeAndAllowCases : public testing::TestWithParam<AllowCase> {};

TEST_P(ModeAndAllowCases, GivesTheAllowListOrRefuses) {
  const AllowCase& c = GetParam();
  auto got = mode_and_allow(c.mode, c.networks);
  if (!c.allow) {
    ASSERT_FALSE(got);
    // Every refusal in the table must carry this one key, whether the list is empty or too long.
    EXPECT_EQ(app::refusal_key(got.error()), "err.allow_required");
    return;
  }
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(got->mode, c.mode);
  EXPECT_EQ(got->allow, *c.allow);
}

std::vector<std::string> many(size_t n) {
  std::vector<std::string> v;
  for (size_t i = 0; i < n; ++i) v.push_back("10." + std::to_string(i) + ".0.0/16");
  return v;
}

using V = std::vector<std::string>;
// A leading space is dropped before the entry is built. An empty gateway list is refused, and so
// are 65 networks, while 64 pass in the test below.
INSTANTIATE_TEST_SUITE_P(
    Networks, ModeAndAllowCases,
    testing::Values(AllowCase{"two",
                              BindingMode::Gateway,
                              {"192.168.1.0/24", "10.0.0.0/8"},
                              V{"192.168.1.0/24:1-65535/*", "10.0.0.0/8:1-65535/*"}},
                    AllowCase{"self_ignores_networks", BindingMode::Self, {"bad"}, V{}},
                    AllowCase{"trimmed_as_sent",
                              BindingMode::Gateway,
                              {" 10.0.0.0/8"},
                              V{"10.0.0.0/8:1-65535/*"}},
                    AllowCase{"empty", BindingMode::Gateway, {}, std::nullopt},
                    AllowCase{"sixty_five", BindingMode::Gateway, many(65), std::nullopt}),
    [](const auto& info) { return info.param.name; });

// The window and the service hold a gateway's networks to one rule: every network the window
// lets through, the service takes as the entry the window sends, and every one it refuses, the
// service would refuse too.
TEST(OneAllowRule, TheWindowAndTheServiceAgree) {
  const std::pair<const char*, bool> cases[] = {
      {"192.168.1.0/24", true},
      {"126.0.0.0/8", true},
      {"128.0.0.0/3", true},
      // Host bits and single addresses: the address is kept, the prefix decides.
      {"10.0.0.1/8", true},
      {"10.0.0.1/32", true},
      {"192.168.1.0", true},
      {"fd00::/8", true},
      {"127.0.0.0/8", false},
      {"169.254.1.0/24", false},
      {"224.0.0.0/4", false},
      {"0.0.0.0/1", false},    // touches 0.0.0.0
      {"128.0.0.0/1", false},  // covers 255.255.255.255
      {"0.0.0.0/0", false},
      {"fe80::/10", false},
      {"192.168.1.0/+24", false},
      {"10.0.0.0/+", false},
      {"10.0.0.0/-8", false},
      {"10.0.0.0/33", false},
      {"192.168.1.0/24/1", false},
      {"192.168.001.0/24", false},
      {"10.0.0/8", false},
      {"10.256.0.0/16", false},
      {"10.0.0.0/8 ", false},
      {"10.0.0.0/8:22/tcp", false},
      {"", false},
  };
  for (const auto& [network, taken] : cases) {
    SCOPED_TRACE(network);
    auto window = mode_and_allow(BindingMode::Gateway, {network});
    auto service =
        enroll::check_allow_list(BindingMode::Gateway, V{std::string(network) + ":1-65535/*"});
    EXPECT_EQ(window.has_value(), taken);
    EXPECT_EQ(service.has_value(), taken);
    // When both accept, the entry the window builds must equal the one the service returns.
    if (window && service) {
      EXPECT_EQ(window->allow, *service);
    }
  }
}

TEST(ModeAndAllow, SixtyFourNetworksPass) {
  auto got = mode_and_allow(BindingMode::Gateway, many(64));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->allow.size(), 64u);
  // The last of the 64 entries keeps its place and gets the full port range.
  EXPECT_EQ(got->allow[63], "10.63.0.0/16:1-65535/*");
}

// An agent id has exactly 64 characters, and uppercase letters are refused.
TEST(AgentId, SixtyFourLowerHexOnly) {
  EXPECT_TRUE(files::is_agent_id(std::string(64, 'a')));
  EXPECT_FALSE(files::is_agent_id(std::string(63, 'a')));
  EXPECT_FALSE(files::is_agent_id(std::string(65, 'a')));
  EXPECT_FALSE(files::is_agent_id(std::string(64, 'A')));
}

}  // namespace
}  // namespace zodazador::ipc
