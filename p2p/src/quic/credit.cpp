// The receive credit of accepted connections beyond their first window. Credit is what a peer may
// send that we have not read: a key that holds many connections would otherwise make us hold a
// connection window on each of them, read or not.

#include <algorithm>

#include "p2p/src/quic/endpoint_core.hpp"

namespace zodazador::p2p::quic {

void EndpointCore::grant_paid_credit(const std::shared_ptr<ConnCore>& c) {
  on_strand.assert_on();
  c->on_strand.assert_on();
  if (!c->server || !c->peer_key || !conns.count(c)) return;
  const auto& l = config.limits;
  size_t want = l.connection_window - first_receive_window(l, true) - c->paid_credit;
  if (want == 0) return;
  auto& key = key_credit[*c->peer_key];
  size_t give =
      std::min(want, l.paid_window_per_key - std::min(key.granted, l.paid_window_per_key));
  if (give > 0) {
    c->paid_credit += give;
    key.granted += give;
    {
      Lock lock(c->mu);
      c->rx_unconfirmed += give;
      c->rx_window += give;
    }
    request_flush(c);
  }
  if (give < want && !c->credit_wanted) {
    c->credit_wanted = true;
    key.waiting.push_back(c);
  }
  if (key.granted == 0 && key.waiting.empty()) key_credit.erase(*c->peer_key);
}

void EndpointCore::return_paid_credit(ConnCore& c) {
  on_strand.assert_on();
  c.on_strand.assert_on();
  if (!c.peer_key) return;
  auto it = key_credit.find(*c.peer_key);
  if (it == key_credit.end()) return;
  auto& key = it->second;
  key.granted -= std::min(key.granted, c.paid_credit);
  c.paid_credit = 0;
  c.credit_wanted = false;
  // The oldest waiters first; each that is still here and still short takes what it can.
  auto waiting = std::move(key.waiting);
  key.waiting.clear();
  for (auto& w : waiting) {
    auto other = w.lock();
    if (!other || other.get() == &c || !conns.count(other)) continue;
    other->on_strand.assert_on();
    other->credit_wanted = false;
    grant_paid_credit(other);
  }
  auto again = key_credit.find(*c.peer_key);
  if (again != key_credit.end() && again->second.granted == 0 && again->second.waiting.empty())
    key_credit.erase(again);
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
