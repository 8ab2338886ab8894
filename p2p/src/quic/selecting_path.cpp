// The relayed peer's path selection, and the endpoint's side of it: candidates out and in through
// the relay, rounds of probes, and the watch over a direct path that may go silent.

#include "p2p/src/quic/selecting_path.hpp"

#include <asio/bind_executor.hpp>

#include "base/src/log.hpp"
#include "base/src/net.hpp"
#include "p2p/src/quic/endpoint_core.hpp"
#include "p2p/src/relay/protocol.hpp"
#include "platform/src/net.hpp"

namespace zodazador::p2p::quic {

namespace {

// Candidates are re-sent every this many probe ticks while a round lasts: the relay may drop
// them, and our public addresses may be found after the round began.
constexpr uint64_t kCandidatesEvery = 5;
// What probes to candidates that never answered may cost (see selecting_path.hpp).
constexpr size_t kProbesPerTick = 4;     // addresses, taken in turn through the list
constexpr size_t kProbesPerAddress = 8;  // in one round
constexpr size_t kProbesPerRound = 64;   // to all of them
constexpr size_t kMaxProbeSize = 256;    // bytes: keep-alives and acknowledgements, not data
constexpr uint64_t kAmplification = 3;   // times the bytes that came from the peer

asio::ip::udp::endpoint unmapped(const asio::ip::udp::endpoint& e) {
  return {net::unmapped(e.address()), e.port()};
}

SelectingPath* selecting(ConnCore& c) ZZ_REQUIRES(c.on_strand) {
  return dynamic_cast<SelectingPath*>(c.shim.get());
}

}  // namespace

SelectingPath::SelectingPath(SendQueue& sockets, DirectPolicy& policy,
                             std::unique_ptr<RelayPath> relay)
    : sockets_(sockets), policy_(policy), relay_(std::move(relay)) {}

SelectingPath::~SelectingPath() = default;

PathKind SelectingPath::kind() const { return direct_ ? PathKind::Direct : PathKind::Relay; }

const asio::ip::udp::endpoint& SelectingPath::remote() const {
  return direct_ ? direct_->remote() : relay_->remote();
}

const std::string& SelectingPath::relay_url() const {
  return direct_ ? direct_->relay_url() : relay_->relay_url();
}

bool SelectingPath::carries(size_t socket, const asio::ip::udp::endpoint& from) const {
  if (relay_->carries(socket, from)) return true;
  if (socket == kRelaySocket || blocked()) return false;
  auto f = unmapped(from);
  return std::find(candidates_.begin(), candidates_.end(), f) != candidates_.end();
}

bool SelectingPath::wait_for_room(const std::shared_ptr<ConnCore>& c) {
  return direct_ ? direct_->wait_for_room(c) : relay_->wait_for_room(c);
}

bool SelectingPath::send(std::span<const uint8_t> packets, size_t segment) {
  if (direct_) {
    if (blocked()) return true;  // lost, as on a path that died
    return direct_->send(packets, segment);
  }
  if (probe_due_ && !packets.empty() && !blocked()) probe(packets, segment);
  return relay_->send(packets, segment);
}

void SelectingPath::probe(std::span<const uint8_t> packets, size_t segment) {
  // One packet of the batch, as it is: the peer authenticates it, and a copy that arrives second
  // is a duplicate it drops unread. The last one is the shortest.
  size_t last = (packets.size() - 1) / segment * segment;
  auto packet = packets.subspan(last);
  bool small = packet.size() <= kMaxProbeSize;
  bool any_answered = false;
  for (const auto& a : answered_)
    any_answered |= std::find(candidates_.begin(), candidates_.end(), a) != candidates_.end();
  if (!small && !any_answered) return;  // still due: a small one comes with the next keep-alive
  probe_due_ = false;
  auto now = Clock::now();
  size_t n = std::min(kProbesPerTick, candidates_.size());
  for (size_t k = 0; k < n; ++k) {
    const auto& to = candidates_[(next_candidate_ + k) % candidates_.size()];
    auto i = sockets_.socket_for(to);
    if (!i) continue;
    bool answered = std::find(answered_.begin(), answered_.end(), to) != answered_.end();
    if (!answered) {
      auto it = std::find_if(probes_per_address_.begin(), probes_per_address_.end(),
                             [&](const auto& p) { return p.first == to; });
      if (it == probes_per_address_.end())
        it = probes_per_address_.insert(probes_per_address_.end(), {to, 0});
      if (!small || it->second >= kProbesPerAddress || round_probes_ >= kProbesPerRound ||
          unanswered_bytes_ + packet.size() > kAmplification * received_)
        continue;
      if (!policy_.probe_budget.take(now)) break;
      ++it->second;
      ++round_probes_;
      ++unanswered_probes_;
      unanswered_bytes_ += packet.size();
    }
    sockets_.send_now(*i, to, packet);
  }
  next_candidate_ = (next_candidate_ + n) % std::max<size_t>(candidates_.size(), 1);
}

bool SelectingPath::start_round(Clock::time_point now, Clock::time_point until, bool again) {
  if (!again && probing(now)) return false;
  probing_until_ = until;
  probe_ticks = 0;
  round_probes_ = 0;
  probes_per_address_.clear();
  return true;
}

bool ProbeBudget::take(Clock::time_point now) {
  if (last_ != Clock::time_point{}) {
    tokens_ = std::min(kPerSecond,
                       tokens_ + std::chrono::duration<double>(now - last_).count() * kPerSecond);
  }
  last_ = now;
  if (tokens_ < 1) return false;
  tokens_ -= 1;
  return true;
}

void SelectingPath::send_now(std::span<const uint8_t> packet) {
  if (direct_ && !blocked()) direct_->send_now(packet);
  relay_->send_now(packet);  // a close must get through even when the direct path died
}

bool SelectingPath::authenticated(size_t socket, const asio::ip::udp::endpoint& from) {
  auto now = Clock::now();
  if (socket == kRelaySocket) {
    // Right after a move the peer's packets may still come both ways; later, they come through
    // the relay because the peer no longer hears us directly.
    if (!direct_ || now - last_direct_auth_ <= policy_.direct_timeout) return false;
    fall_back("the peer went back to the relay");
    return true;
  }
  last_direct_auth_ = now;
  in_flight_since_.reset();
  if (auto f = unmapped(from); std::find(answered_.begin(), answered_.end(), f) == answered_.end())
    answered_.push_back(f);
  if (direct_ && direct_->carries(socket, from)) return false;
  bool upgrade = !direct_;
  direct_ = std::make_unique<DirectPath>(sockets_, socket, unmapped(from));
  last_direct_ = direct_->remote();
  log::info(kLogTarget, upgrade ? "path moved to direct" : "direct path changed",
            {log::field("peer", net::endpoint_text(last_direct_)),
             log::field("relay", relay_->relay_url())});
  return true;
}

bool SelectingPath::fall_back_if_silent(bool in_flight, Clock::time_point now,
                                        Clock::duration limit) {
  if (!direct_) return false;
  if (!in_flight) {
    in_flight_since_.reset();
    return false;
  }
  if (!in_flight_since_) in_flight_since_ = now;
  if (now - std::max(*in_flight_since_, last_direct_auth_) <= limit) return false;
  fall_back("the direct path went silent");
  return true;
}

void SelectingPath::fall_back(std::string_view why) {
  log::info(kLogTarget, "path moved back to the relay",
            {log::field("peer", net::endpoint_text(direct_->remote())),
             log::field("relay", relay_->relay_url()), log::field("why", why)});
  direct_.reset();
  in_flight_since_.reset();
}

bool SelectingPath::set_candidates(std::vector<asio::ip::udp::endpoint> candidates) {
  for (auto& c : candidates) c = unmapped(c);
  std::erase_if(candidates, [](const auto& c) {
    return c.port() == 0 || c.address().is_unspecified() || c.address().is_multicast();
  });
  if (candidates == candidates_) return false;
  candidates_ = std::move(candidates);
  return true;
}

void SelectingPath::describe(std::chrono::nanoseconds rtt, std::vector<PathInfo>& out) const {
  (direct_ ? direct_rtt_ : relay_rtt_) = rtt;
  const bool with_direct = direct_ || direct_rtt_.count() != 0;
  out.resize(with_direct ? 2 : 1);
  set_path_info(out[0], PathKind::Relay, {}, relay_->relay_url(), relay_rtt_, !direct_);
  if (with_direct) {
    set_path_info(out[1], PathKind::Direct, direct_ ? direct_->remote() : last_direct_, {},
                  direct_rtt_, direct_ != nullptr);
  }
}

// ---------------------------------------------------------------------------------------------
// The endpoint's side.

std::vector<asio::ip::udp::endpoint> EndpointCore::own_candidates() {
  std::vector<asio::ip::udp::endpoint> out;
  auto add = [&](const asio::ip::udp::endpoint& e) {
    auto u = unmapped(e);
    if (std::find(out.begin(), out.end(), u) == out.end()) out.push_back(u);
  };
  // Public addresses first: past the frame's limit, interface addresses are what goes.
  for (const auto& d : discovery.discovered()) add(d);
  for (const auto& a : socket_addresses()) {
    // Link-local IPv6 needs a scope the peer cannot know.
    if (a.address().is_v6() && a.address().to_v6().is_link_local()) continue;
    add(a);
  }
  if (out.size() > relay::kMaxCandidates) out.resize(relay::kMaxCandidates);
  return out;
}

std::vector<asio::ip::udp::endpoint> EndpointCore::socket_addresses() const {
  std::vector<asio::ip::udp::endpoint> out;
  std::optional<std::vector<asio::ip::address>> interfaces;
  for (const auto& b : bound) {
    if (!b.address().is_unspecified()) {
      out.push_back(b);
      continue;
    }
    if (!interfaces) interfaces = platform::interface_addresses();
    for (const auto& ip : *interfaces)
      if (ip.is_v6() == b.address().is_v6()) out.emplace_back(ip, b.port());
  }
  return out;
}

void EndpointCore::start_probing_locked(const std::shared_ptr<ConnCore>& c, bool again) {
  on_strand.assert_on();
  c->on_strand.assert_on();
  auto* sp = selecting(*c);
  if (!sp || stopped || c->phase != ConnCore::Phase::Established) return;
  if (c->server && config.relay.direct_needs_allow && !sp->allowed) return;
  auto now = SelectingPath::Clock::now();
  if (!sp->start_round(now, now + config.relay.probe_duration, again)) return;
  // Keep-alives at the probe interval give each probe a packet to copy on an idle connection.
  ngtcp2_conn_set_keep_alive_timeout(c->conn, ns(config.relay.probe_interval));
  arm_path_timer(c, std::chrono::milliseconds(0));
}

void EndpointCore::arm_path_timer(const std::shared_ptr<ConnCore>& c,
                                  std::chrono::milliseconds after) {
  c->on_strand.assert_on();
  c->path_timer.expires_after(after);  // and any wait still pending ends
  c->path_timer.async_wait(asio::bind_executor(strand, [self = shared_from_this(), c](auto ec) {
    if (ec) return;
    self->on_path_timer(c);
  }));
}

void EndpointCore::on_path_timer(const std::shared_ptr<ConnCore>& c) {
  on_strand.assert_on();
  c->on_strand.assert_on();
  Lock lock(c->mu);
  auto* sp = selecting(*c);
  if (!sp || !c->conn || stopped || c->phase != ConnCore::Phase::Established) return;
  const auto& o = config.relay;
  auto now = SelectingPath::Clock::now();
  if (sp->on_direct()) {
    ngtcp2_conn_stat st;
    ngtcp2_conn_get_conn_stat(c->conn, &st);
    if (sp->fall_back_if_silent(st.bytes_in_flight > 0, now, o.direct_timeout)) {
      start_probing_locked(c);
      lock.unlock();
      flush(c);
      return;
    }
  }
  bool probing = !sp->on_direct() && sp->probing(now);
  if (probing) {
    if (sp->probe_ticks++ % kCandidatesEvery == 0 && relays) {
      const auto* r = sp->relay();
      relays->send_candidates(r->relay_url(), r->peer(), own_candidates());
    }
    if (sp->has_candidates()) sp->probe_next();
    arm_path_timer(c, o.probe_interval);
    return;
  }
  // Out of a round: no probe left pending, keep-alives as usual, and a watch over the direct
  // path if there is one.
  sp->probe_next(false);
  ngtcp2_conn_set_keep_alive_timeout(c->conn, ns(c->limits.keep_alive));
  if (sp->on_direct())
    arm_path_timer(c, std::max(o.direct_timeout / 4, std::chrono::milliseconds(1)));
}

void EndpointCore::on_relay_candidates(const std::string& url, const EndpointId& from,
                                       std::vector<asio::ip::udp::endpoint> list) {
  on_strand.assert_on();
  if (stopped || config.relay.probe_duration.count() == 0) return;
  const auto* known = relay_peers.find({url, from});
  if (!known) return;  // no connection with that peer: nothing to probe
  const auto via = *known;
  for (const auto& c : std::vector<std::shared_ptr<ConnCore>>(conns.begin(), conns.end())) {
    c->on_strand.assert_on();
    if (!c->shim || !c->shim->carries(kRelaySocket, via)) continue;
    {
      Lock lock(c->mu);
      auto* sp = selecting(*c);
      if (!sp || !sp->set_candidates(list) || sp->on_direct()) continue;
      // The peer may change its list as often as it likes: while a round runs, the new list
      // takes the rest of it.
      start_probing_locked(c, false);
    }
    flush(c);  // the timer follows the shorter keep-alive
  }
}

void EndpointCore::allow_direct(const std::shared_ptr<ConnCore>& c) {
  c->on_strand.assert_on();
  {
    Lock lock(c->mu);
    auto* sp = selecting(*c);
    if (!sp || sp->allowed) return;
    sp->allowed = true;
    start_probing_locked(c);
  }
  flush(c);
}

void EndpointCore::probe_again() {
  on_strand.assert_on();
  for (const auto& c : std::vector<std::shared_ptr<ConnCore>>(conns.begin(), conns.end())) {
    {
      Lock lock(c->mu);
      start_probing_locked(c);
    }
    flush(c);
  }
}

}  // namespace zodazador::p2p::quic
