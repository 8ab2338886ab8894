// Reading the protocol names a client offers.

#include "p2p/src/quic/alpn.hpp"

#include <gtest/gtest.h>

namespace zodazador::p2p::quic {
namespace {

// Builds an ALPN extension: a two-byte big-endian total length, then each name as a one-byte
// length followed by its bytes. `cut` removes that many bytes from the end while the total length
// still counts them, so the last name runs past the data.
std::vector<uint8_t> list(std::initializer_list<std::string> names, int cut = 0) {
  std::vector<uint8_t> body;
  for (const auto& n : names) {
    body.push_back(uint8_t(n.size()));
    body.insert(body.end(), n.begin(), n.end());
  }
  std::vector<uint8_t> out = {uint8_t(body.size() >> 8), uint8_t(body.size())};
  out.insert(out.end(), body.begin(), body.end() - cut);
  return out;
}

TEST(AlpnTest, FindsOnlyAWholeNameOfOurs) {
  const std::vector<std::string> ours = {"zodazador/2", "zodazador/1"};
  struct Case {
    const char* name;
    std::vector<uint8_t> extension;
    bool offered;
  };
  // The empty name gives a zero length byte the reader must step over. The last case claims 65535
  // bytes while only two follow. A prefix or extension of "zodazador/2" must not match.
  const std::vector<Case> cases = {
      {"ours first", list({"zodazador/2", "h3"}), true},
      {"ours after others", list({"h3", "", "zodazador/1"}), true},
      {"only others", list({"h3", "other/9"}), false},
      {"a prefix of ours", list({"zodazador/"}), false},
      {"ours with more after it", list({"zodazador/22"}), false},
      {"ours cut short", list({"h3", "zodazador/2"}, 1), false},
      {"nothing", {}, false},
      {"a length past the end", {0xff, 0xff, 11, 'z'}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(alpn_offers_one_of(c.extension, ours), c.offered) << c.name;
}

}  // namespace
}  // namespace zodazador::p2p::quic
