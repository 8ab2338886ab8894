/*
 * Checks how allow-list text of the form network:ports/protocol becomes a rule with an IP network,
 * an inclusive port range and a protocol string. Good entries are read back field by field.
 * Malformed entries must fail with an AllowError of kind Bad. Well-formed entries that cover the
 * whole space or touch a reserved range must fail with kind Forbidden. The list parser must return
 * every rule or the first failing entry's error, and the resulting networks are checked for
 * containment by family and by prefix.
 */
#include "tunnel/src/agent/allow.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zodazador::agent {
namespace {

using namespace std::string_literals;

// One expected parse: the entry text and what each field of the rule should read back as. lo and
// hi are the inclusive port bounds and are equal for a single port.
struct GoodCase {
  std::string entry;
  std::string network;  // IpNetwork::to_string of the result
  uint16_t lo;
  uint16_t hi;
  std::string protocol;
};

// The cases pin how an entry is split. For IPv6 the port follows the last colon before the
// protocol slash, so fd00::1:22 gives fd00::1 and port 22. The protocol is everything after that
// slash, spaces and colons included. Ports take leading zeros and one plus sign. Hex letters come
// back lowercased in the network text.
TEST(AllowRules, ReadsGoodEntries) {
  const GoodCase cases[] = {
      {"192.168.1.0/24:3389/tcp", "192.168.1.0/24", 3389, 3389, "tcp"},
      {"192.168.1.10:5900-5910/*", "192.168.1.10/32", 5900, 5910, "*"},
      {"fd00::/8:443/tcp", "fd00::/8", 443, 443, "tcp"},
      {"fd00::1:22/tcp", "fd00::1/128", 22, 22, "tcp"},
      {"FD00::ABCD/64:22/tcp", "fd00::abcd/64", 22, 22, "tcp"},
      // The address is kept as written; the prefix alone decides what the network holds.
      {"10.0.0.1/8:1-65535/*", "10.0.0.1/8", 1, 65535, "*"},
      {"10.0.0.0/8:1/udp", "10.0.0.0/8", 1, 1, "udp"},
      {"10.0.0.0/8:65535/udp", "10.0.0.0/8", 65535, 65535, "udp"},
      {"10.0.0.0/8:22-22/tcp", "10.0.0.0/8", 22, 22, "tcp"},
      {"10.0.0.0/8:+022-00065535/tcp", "10.0.0.0/8", 22, 65535, "tcp"},
      {"10.0.0.0/8:0000000000000000000001/tcp", "10.0.0.0/8", 1, 1, "tcp"},
      {"10.0.0.0/8:22/ web x", "10.0.0.0/8", 22, 22, " web x"},
      {"10.0.0.0/8:22/tcp:1", "10.0.0.0/8", 22, 22, "tcp:1"},
      {"10.1.2.3/32:80/tcp", "10.1.2.3/32", 80, 80, "tcp"},
      // Neighbours of the reserved ranges.
      {"126.255.255.255:22/tcp", "126.255.255.255/32", 22, 22, "tcp"},
      {"128.0.0.1:22/tcp", "128.0.0.1/32", 22, 22, "tcp"},
      {"169.253.255.255:22/tcp", "169.253.255.255/32", 22, 22, "tcp"},
      {"223.255.255.255:22/tcp", "223.255.255.255/32", 22, 22, "tcp"},
      {"240.0.0.1:22/tcp", "240.0.0.1/32", 22, 22, "tcp"},
      {"192.0.0.0/3:22/tcp", "192.0.0.0/3", 22, 22, "tcp"},
      {"0.0.0.1:22/tcp", "0.0.0.1/32", 22, 22, "tcp"},
      {"::2:22/tcp", "::2/128", 22, 22, "tcp"},
      {"fec0::1:22/tcp", "fec0::1/128", 22, 22, "tcp"},
      {"feff::/16:22/tcp", "feff::/16", 22, 22, "tcp"},
      {"::ffff:10.0.0.0/104:22/tcp", "::ffff:10.0.0.0/104", 22, 22, "tcp"},
      {"::ffff:126.0.0.0/104:22/tcp", "::ffff:126.0.0.0/104", 22, 22, "tcp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    // ASSERT_TRUE ends the whole test at the first entry that fails to parse, so rule-> is never
    // read from an error.
    auto rule = parse_allow_rule(c.entry);
    ASSERT_TRUE(rule) << rule.error().to_string();
    EXPECT_EQ(rule->network.to_string(), c.network);
    EXPECT_EQ(rule->port_lo, c.lo);
    EXPECT_EQ(rule->port_hi, c.hi);
    EXPECT_EQ(rule->protocol, c.protocol);
  }
}

// Every entry here must fail as Bad, with the entry kept verbatim in the error and printed after a
// fixed prefix. The cases cover whitespace anywhere; empty, doubly signed or hex ports; port 0;
// reversed ranges; ports over 65535; prefixes wider than the family; leading-zero octets;
// bracketed or zoned IPv6; host names; and an embedded NUL, which the s suffix keeps in the
// string.
TEST(AllowRules, RefusesBadEntries) {
  const std::string cases[] = {
      "192.168.1.0/24:3389",  // no protocol
      "192.168.1.0/24/tcp",   // no ports
      "10.0.0.0/8:0/tcp",
      "10.0.0.0/8:0-5/tcp",
      "10.0.0.0/8:30-20/tcp",
      "10.0.0.0/8:22/",
      "10.0.0.0/8:70000/tcp",
      "10.0.0.0/8:65536/tcp",
      "10.0.0.0/8:1-65536/tcp",
      "10.0.0.0/8:99999999999999999999/tcp",
      "10.0.0.0/8:/tcp",
      "10.0.0.0/8:-22/tcp",
      "10.0.0.0/8:22-/tcp",
      "10.0.0.0/8:1--5/tcp",
      "10.0.0.0/8:1-2-3/tcp",
      "10.0.0.0/8:+/tcp",
      "10.0.0.0/8:++22/tcp",
      "10.0.0.0/8:0x16/tcp",
      "10.0.0.0/8:22 /tcp",
      "10.0.0.0/8: 22/tcp",
      "10.0.0.0/8 :22/tcp",
      " 10.0.0.0/8:22/tcp",
      "10.0.0.0 /8:22/tcp",
      "10.0.0.0/33:22/tcp",
      "fd00::/129:22/tcp",
      "10.0.0.0/:22/tcp",
      "/8:22/tcp",
      ":22/tcp",
      "10.0.0.0/-8:22/tcp",
      "10.0.0.0/8/8:22/tcp",
      "10.0.0.0/1000:22/tcp",
      "010.0.0.1:22/tcp",
      "10.0.0:22/tcp",
      "10.0.0.256:22/tcp",
      "[fd00::1]:22/tcp",
      "fe80::1%eth0:22/tcp",
      "fd00::1%1:22/tcp",
      "host.example:22/tcp",
      "1:2:3:4:5:6:7:8:9:22/tcp",
      "1.2.3.4\0:22/tcp"s,
      "",
      "/",
      ":/",
      "tcp",
      // A bad part wins over a forbidden network.
      "0.0.0.0/0:0/tcp",
      "127.0.0.1:22/",
  };
  for (const auto& entry : cases) {
    SCOPED_TRACE(entry);
    auto rule = parse_allow_rule(entry);
    ASSERT_FALSE(rule);
    // find<AllowError> pulls the typed cause out of the generic Error; a null result would mean
    // the refusal came from some other error type.
    const AllowError* e = rule.error().find<AllowError>();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->kind, AllowError::Bad);
    EXPECT_EQ(e->entry, entry);
    EXPECT_EQ(rule.error().to_string(), "bad allow-list entry: " + entry);
  }
}

TEST(AllowRules, RefusesForbiddenNetworks) {
  const std::string whole = ": the whole address space";
  const std::string reserved = ": loopback, link-local, multicast or unspecified";
  const std::pair<std::string, std::string> cases[] = {
      {"0.0.0.0/0:1-65535/*", whole},
      {"10.0.0.0/0:22/tcp", whole},
      {"::/0:443/tcp", whole},
      {"fd00::/0:443/tcp", whole},
      // Inside a reserved network.
      {"127.0.0.1:22/tcp", reserved},
      {"127.255.255.255:22/tcp", reserved},
      {"127.0.0.0/8:22/tcp", reserved},
      {"169.254.10.0/24:80/tcp", reserved},
      {"0.0.0.0:22/tcp", reserved},
      {"224.0.0.1:22/tcp", reserved},
      {"239.255.255.255:22/tcp", reserved},
      {"255.255.255.255:53/udp", reserved},
      {"::1:22/tcp", reserved},
      {"::/128:22/tcp", reserved},
      {"fe80::1:22/tcp", reserved},
      {"febf::1:22/tcp", reserved},
      {"ff02::1:22/tcp", reserved},
      {"::ffff:0.0.0.0:22/tcp", reserved},
      {"::ffff:127.0.0.1:22/tcp", reserved},
      {"::ffff:169.254.1.1:22/tcp", reserved},
      {"::ffff:224.0.0.1:22/tcp", reserved},
      {"::ffff:239.1.1.1:22/tcp", reserved},
      // Containing a reserved network.
      {"0.0.0.0/4:22/tcp", reserved},
      {"::ffff:0.0.0.0/96:22/tcp", reserved},
      {"120.0.0.0/5:22/tcp", reserved},
      {"169.0.0.0/8:22/tcp", reserved},
      {"192.0.0.0/2:22/tcp", reserved},
      {"254.0.0.0/7:22/tcp", reserved},
      {"::/1:22/tcp", reserved},
      {"fe00::/7:22/tcp", reserved},
      {"f000::/4:22/tcp", reserved},
      {"::ffff:120.0.0.0/101:22/tcp", reserved},
  };
  for (const auto& [entry, tail] : cases) {
    SCOPED_TRACE(entry);
    auto rule = parse_allow_rule(entry);
    ASSERT_FALSE(rule);
    const AllowError* e = rule.error().find<AllowError>();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->kind, AllowError::Forbidden);
    EXPECT_EQ(e->entry, entry);
    EXPECT_EQ(rule.error().to_string(), "forbidden allow-list entry: " + entry + tail);
  }
}

// parse_allow_rules is all or nothing. An empty list gives an empty vector. Any failure gives the
// error of the first failing entry in list order, which here is the Bad second entry, not the
// Forbidden third.
TEST(AllowRules, ListIsReadWholeOrRefused) {
  EXPECT_EQ(parse_allow_rules({}).value().size(), 0u);

  std::vector<std::string> good = {"192.168.1.0/24:3389/tcp", "fd00::1:22/udp",
                                   "192.168.1.10:5900-5910/*"};
  auto rules = parse_allow_rules(good);
  ASSERT_TRUE(rules);
  ASSERT_EQ(rules->size(), 3u);
  EXPECT_EQ((*rules)[0].network.to_string(), "192.168.1.0/24");
  EXPECT_EQ((*rules)[1].protocol, "udp");
  EXPECT_EQ((*rules)[2].port_hi, 5910);

  // The first failing entry names the refusal, even when a later one fails differently.
  std::vector<std::string> mixed = {"192.168.1.0/24:3389/tcp", "192.168.1.0/24/tcp",
                                    "127.0.0.1:22/tcp"};
  auto refused = parse_allow_rules(mixed);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "bad allow-list entry: 192.168.1.0/24/tcp");
  // Wrapping the error with context must keep the AllowError reachable, so a caller higher up can
  // still tell which entry failed.
  Error outer = std::move(refused.error()).context("start endpoint");
  ASSERT_NE(outer.find<AllowError>(), nullptr);
  EXPECT_EQ(outer.find<AllowError>()->entry, "192.168.1.0/24/tcp");
}

TEST(AllowRules, NetworkContainsAddressesOfItsFamilyOnly) {
  auto net = parse_allow_rule("10.0.0.1/8:22/tcp")->network;
  auto v6 = parse_allow_rule("fd00::/8:22/tcp")->network;
  auto mapped = parse_allow_rule("::ffff:10.0.0.0/104:22/tcp")->network;
  auto addr = [](const char* t) { return asio::ip::make_address(t); };
  EXPECT_TRUE(net.contains(addr("10.0.0.0")));
  EXPECT_TRUE(net.contains(addr("10.255.255.255")));
  EXPECT_FALSE(net.contains(addr("11.0.0.0")));
  EXPECT_FALSE(net.contains(addr("::ffff:10.0.0.1")));
  EXPECT_TRUE(mapped.contains(addr("::ffff:10.1.2.3")));
  EXPECT_FALSE(mapped.contains(addr("10.1.2.3")));
  EXPECT_TRUE(v6.contains(addr("fdff:ffff::1")));
  EXPECT_FALSE(v6.contains(addr("fe00::1")));
  EXPECT_FALSE(v6.contains(addr("10.0.0.1")));
  // Prefixes that end inside a byte.
  auto odd = parse_allow_rule("192.168.4.0/22:22/tcp")->network;
  EXPECT_TRUE(odd.contains(addr("192.168.7.255")));
  EXPECT_FALSE(odd.contains(addr("192.168.8.0")));
  EXPECT_FALSE(odd.contains(addr("192.168.3.255")));
  // The network overload asks whether one network lies wholly inside the other, so the /16 inside
  // the /8 holds in one direction only.
  EXPECT_TRUE(net.contains(parse_allow_rule("10.9.0.0/16:22/tcp")->network));
  EXPECT_FALSE(parse_allow_rule("10.9.0.0/16:22/tcp")->network.contains(net));
}

}  // namespace
}  // namespace zodazador::agent
