/*
 * Tests the admission checks: which addresses are never allowed, how admit_addresses judges
 * resolved addresses in self and gateway mode, how allow-list rules match address, port and type,
 * and in what order the FTP data channel checks apply. Most tests are tables of cases. Each case
 * is reduced to one comparable value, a bool or a verdict string, and tagged with its inputs so
 * that a failure names the case.
 */
#include "tunnel/src/agent/admission.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zodazador::agent {
namespace {

using asio::ip::make_address;
using Endpoint = asio::ip::tcp::endpoint;

// A rule that fails to parse fails the test but yields an empty list, so the remaining cases still
// run.
std::vector<AllowRule> rules(std::vector<std::string> entries) {
  auto parsed = parse_allow_rules(entries);
  EXPECT_TRUE(parsed.has_value()) << parsed.error().to_string();
  return parsed.value_or(std::vector<AllowRule>{});
}

// Every endpoint gets the same port. The checks take the port separately, as AllAddressesAllowed
// shows.
std::vector<Endpoint> endpoints(std::vector<const char*> addresses, uint16_t port = 0) {
  std::vector<Endpoint> out;
  for (auto* a : addresses) out.emplace_back(make_address(a), port);
  return out;
}

// The refusal text, or "admitted <address>".
std::string verdict(const Result<Endpoint>& r) {
  // Turning both outcomes into one string lets each case compare against a single expected value.
  if (!r) return r.error().to_string();
  return "admitted " + r->address().to_string();
}

TEST(NeverAllowedAddress, Table) {
  struct Case {
    const char* address;
    bool never;
  };
  const Case cases[] = {
      {"127.0.0.1", true},
      {"127.255.255.255", true},
      {"126.255.255.255", false},
      {"128.0.0.0", false},
      {"169.254.0.1", true},
      {"169.253.255.255", false},
      {"169.255.0.0", false},
      {"224.0.0.251", true},
      {"239.255.255.255", true},
      {"223.255.255.255", false},
      {"240.0.0.1", false},
      {"0.0.0.0", true},
      {"0.0.0.1", false},
      {"255.255.255.255", true},
      {"255.255.255.254", false},
      {"192.168.1.20", false},
      {"::", true},
      {"::1", true},
      {"::2", false},
      {"ff02::1", true},
      {"fe80::1", true},
      {"febf::1", true},
      {"fec0::1", false},
      {"fd00::1", false},
      {"::ffff:127.0.0.1", false},  // judged as IPv6; the parser keeps it out of every rule
  };
  for (const Case& c : cases) {
    EXPECT_EQ(never_allowed_address(make_address(c.address)), c.never) << c.address;
  }
}

TEST(AdmitAddresses, SelfModeReachesOnlyThisMachine) {
  struct Case {
    std::vector<const char*> resolved;
    std::string want;
  };
  const Case cases[] = {
      {{"127.0.0.1", "::1"}, "admitted 127.0.0.1"},  // "localhost": the first is used
      {{"::1", "127.0.0.1"}, "admitted ::1"},
      {{"127.1.2.3"}, "admitted 127.1.2.3"},
      {{"::ffff:127.0.0.1"}, "this agent reaches only its own machine"},
      {{"192.168.1.5"}, "this agent reaches only its own machine"},  // own LAN address
      {{"127.0.0.1", "192.168.1.5"}, "this agent reaches only its own machine"},
      {{"::"}, "this agent reaches only its own machine"},
      {{}, "target does not resolve"},
  };
  // Self mode ignores the rules, even ones that would admit the address.
  const auto any = rules({"192.168.0.0/16:1-65535/*"});
  for (const Case& c : cases) {
    EXPECT_EQ(verdict(admit_addresses(BindingMode::Self, any, endpoints(c.resolved), 3389, "tcp")),
              c.want)
        << c.resolved.size() << " addresses, first " << (c.resolved.empty() ? "" : c.resolved[0]);
  }
}

TEST(AdmitAddresses, GatewayModeFollowsTheAllowList) {
  const auto rdp = rules({"192.168.1.0/24:3389/tcp"});
  const auto any_type = rules({"192.168.1.0/24:3389/*"});
  struct Case {
    const char* name;
    const std::vector<AllowRule>& rules;
    std::vector<const char*> resolved;
    uint16_t port;
    const char* kind;
    std::string want;
  };
  const std::string refused = "target is not on the allow-list";
  const std::vector<AllowRule> none;
  // Every resolved address must pass, so one address outside the rule refuses the target. An empty
  // rule list refuses everything.
  const Case cases[] = {
      {"admitted", rdp, {"192.168.1.20"}, 3389, "tcp", "admitted 192.168.1.20"},
      {"other port", rdp, {"192.168.1.20"}, 3390, "tcp", refused},
      {"other type", rdp, {"192.168.1.20"}, 3389, "web", refused},
      {"other network", rdp, {"192.168.2.20"}, 3389, "tcp", refused},
      {"any type", any_type, {"192.168.1.20"}, 3389, "web", "admitted 192.168.1.20"},
      {"one of two refused", rdp, {"192.168.1.20", "192.168.2.20"}, 3389, "tcp", refused},
      {"no rules", none, {"192.168.1.20"}, 3389, "tcp", refused},
      {"no address", rdp, {}, 3389, "tcp", "target does not resolve"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(verdict(admit_addresses(BindingMode::Gateway, c.rules, endpoints(c.resolved), c.port,
                                      c.kind)),
              c.want)
        << c.name;
  }
}

TEST(AdmitAddresses, GatewayNeverAdmitsReservedAddressesWhateverTheRulesSay) {
  // Rules the parser would refuse, made by hand: they cover everything.
  const std::vector<AllowRule> everything{
      {{make_address("0.0.0.0"), 0}, 1, 65535, "*"},
      {{make_address("::"), 0}, 1, 65535, "*"},
  };
  for (const char* a : {"127.0.0.1", "169.254.1.1", "224.0.0.251", "255.255.255.255", "0.0.0.0",
                        "fe80::1", "::1", "::", "ff02::1"}) {
    EXPECT_EQ(verdict(admit_addresses(BindingMode::Gateway, everything, endpoints({a}), 80, "web")),
              "target is not on the allow-list")
        << a;
    EXPECT_FALSE(allow_list_permits(everything, make_address(a), 80, "web")) << a;
  }
  EXPECT_EQ(verdict(admit_addresses(BindingMode::Gateway, everything, endpoints({"10.1.2.3"}), 80,
                                    "web")),
            "admitted 10.1.2.3");
}

TEST(AllowListPermits, PortRangeEndsAndRuleOrder) {
  const auto r = rules({"10.0.0.0/8:5900-5910/ard", "10.0.0.5:22/tcp", "fd00::/8:443/web"});
  struct Case {
    const char* address;
    uint16_t port;
    const char* kind;
    bool want;
  };
  const Case cases[] = {
      {"10.9.9.9", 5900, "ard", true},       {"10.9.9.9", 5910, "ard", true},
      {"10.9.9.9", 5899, "ard", false},      {"10.9.9.9", 5911, "ard", false},
      {"10.0.0.5", 22, "tcp", true},         {"10.0.0.6", 22, "tcp", false},
      {"10.0.0.5", 22, "TCP", false},  // types compare exactly
      {"fd12::1", 443, "web", true},         {"fe00::1", 443, "web", false},
      {"::ffff:10.0.0.5", 22, "tcp", false},  // a mapped address is not in an IPv4 network
  };
  for (const Case& c : cases) {
    EXPECT_EQ(allow_list_permits(r, make_address(c.address), c.port, c.kind), c.want)
        << c.address << " port " << c.port << " " << c.kind;
  }
}

TEST(AllAddressesAllowed, EveryAddressWithTheGivenPort) {
  const auto r = rules({"192.168.1.0/24:80/web"});
  // The addresses' own ports are ignored; the given port is tested.
  EXPECT_TRUE(all_addresses_allowed(endpoints({"192.168.1.2", "192.168.1.3"}, 9999), r, 80, "web"));
  EXPECT_FALSE(all_addresses_allowed(endpoints({"192.168.1.2"}, 80), r, 81, "web"));
  EXPECT_FALSE(all_addresses_allowed(endpoints({"192.168.1.2", "192.168.2.3"}), r, 80, "web"));
  // An empty address list is refused, even though no address in it fails.
  EXPECT_FALSE(all_addresses_allowed({}, r, 80, "web"));
}

TEST(CheckFtpDataChannel, PortRuleComesBeforeTheOpenSessionRule) {
  struct Case {
    uint16_t port;
    bool ftp_open;
    std::string want;
  };
  // Port 1023 gets the port message even with a session open, which shows the port check comes
  // first. An empty want means the check passed.
  const Case cases[] = {
      {1023, true, "an FTP data channel goes to a port of 1024 or above"},
      {1023, false, "an FTP data channel goes to a port of 1024 or above"},
      {1024, false, "no FTP session is open for this data channel"},
      {1024, true, ""},
      {65535, true, ""},
  };
  for (const Case& c : cases) {
    auto r = check_ftp_data_channel(c.port, c.ftp_open);
    EXPECT_EQ(r ? "" : r.error().to_string(), c.want) << c.port << " " << c.ftp_open;
  }
}

}  // namespace
}  // namespace zodazador::agent
