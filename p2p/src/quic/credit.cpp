// The receive credit of paid connections beyond their first window. Credit is what a peer may
// send that we have not read, and a connection keeps what it was given for as long as it lives:
// keys that hold many connections, or many keys together, would otherwise make us hold a
// connection window on each of them, read or not.

#include <algorithm>
#include <utility>
#include <vector>

#include "base/src/fair_share.hpp"
#include "p2p/src/quic/endpoint_core.hpp"

namespace zodazador::p2p::quic {

void EndpointCore::grant_paid_credit(const std::shared_ptr<ConnCore>& c) {
  on_strand.assert_on();
  c->on_strand.assert_on();
  if (!c->server || !c->peer_key || !conns.count(c)) return;
  const auto& l = config.limits;
  const size_t want = l.connection_window - first_receive_window(l, true) - c->paid_credit;
  if (want == 0) return;
  size_t& key = key_credit[*c->peer_key];
  const ShareRule rule{l.paid_window_per_key, l.paid_window_reserve, l.paid_window_newcomer};
  const size_t give =
      share_to_take(rule, l.paid_window - std::min(paid_granted, l.paid_window), key, want);
  if (give > 0) {
    c->paid_credit += give;
    key += give;
    paid_granted += give;
    {
      Lock lock(c->mu);
      c->rx_unconfirmed += give;
      c->rx_window += give;
    }
    request_flush(c);
  }
  if (give < want && !c->credit_wanted) {
    c->credit_wanted = true;
    credit_waiting.push_back(c);
  }
  if (key == 0) key_credit.erase(*c->peer_key);
}

void EndpointCore::return_paid_credit(ConnCore& c) {
  on_strand.assert_on();
  c.on_strand.assert_on();
  // Out of the waiters at once, so that connections that end without credit (a key at its cap
  // that dials again and again) leave nothing behind.
  if (std::exchange(c.credit_wanted, false)) {
    std::erase_if(credit_waiting, [&c](const std::weak_ptr<ConnCore>& w) {
      auto other = w.lock();
      return !other || other.get() == &c;
    });
  }
  if (!c.peer_key || c.paid_credit == 0) return;
  if (auto it = key_credit.find(*c.peer_key); it != key_credit.end()) {
    it->second -= std::min(it->second, c.paid_credit);
    if (it->second == 0) key_credit.erase(it);
  }
  paid_granted -= std::min(paid_granted, c.paid_credit);
  c.paid_credit = 0;
  // The oldest waiters first; each that is still here and still short takes what the rule lets
  // it, and those still short wait on in their order.
  auto waiting = std::move(credit_waiting);
  credit_waiting.clear();
  for (auto& w : waiting) {
    auto other = w.lock();
    if (!other || !conns.count(other)) continue;
    other->on_strand.assert_on();
    other->credit_wanted = false;
    grant_paid_credit(other);
  }
}

size_t EndpointCore::unread_of_accepted() const {
  on_strand.assert_on();
  size_t total = 0;
  for (const auto& [place, c] : accepted) {
    Lock lock(c->mu);
    for (const auto& [id, s] : c->streams) {
      s->mu.assert_held();
      total += s->rx.size();
    }
  }
  return total;
}

}  // namespace zodazador::p2p::quic
