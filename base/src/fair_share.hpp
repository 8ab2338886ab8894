#pragma once
// How a pool is shared among holders that may keep what they take for as long as they like, so
// that no few of them can take all of it: the one rule of the endpoint's lookup permits
// (async/fair_permits.hpp) and of its paid receive credit (p2p/src/quic/credit.cpp).

#include <algorithm>
#include <cstdint>

namespace zodazador {

struct ShareRule {
  uint64_t cap = 0;       // what one holder may hold in all
  uint64_t reserve = 0;   // the pool's last part, kept for holders that hold less than `newcomer`
  uint64_t newcomer = 0;  // what a holder may hold of the reserve
};

// Of `want` more, what a holder that holds `held` may take now from a pool with `free` left:
// within its cap, anything above the reserve, and of the reserve only what brings it up to the
// newcomer's share. Holders that take all they may and give nothing back thus fill the pool down
// to its reserve, and then each takes a newcomer's share of it: a newcomer finds its share until
// reserve / newcomer of them came after the upper part was taken.
constexpr uint64_t share_to_take(const ShareRule& rule, uint64_t free, uint64_t held,
                                 uint64_t want) {
  if (held >= rule.cap) return 0;
  const uint64_t above = free > rule.reserve ? free - rule.reserve : 0;
  const uint64_t topping = held < rule.newcomer ? std::min(rule.newcomer - held, free) : 0;
  return std::min({want, rule.cap - held, std::max(above, topping)});
}

}  // namespace zodazador
