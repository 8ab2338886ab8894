#pragma once
// A peer reached through a relay, and the direct paths that may take its place. Both sides tell
// each other, through the relay, the addresses they may be reached at (their candidates: the
// interface addresses of their sockets and the public ones the relays' discovery ports saw), and
// for a while copy a packet now and then to each of the peer's candidates from the QUIC socket,
// so that the NAT mapping is the one discovery saw and both NATs open for each other.
//
// The candidates are the peer's word alone: they may name anyone. So probes must not amplify what
// the peer sends. A probe to an address that never answered copies only a small packet, and all
// of them together stay within three times the bytes the peer sent on the connection (QUIC's rule
// for addresses not yet validated); each such address gets a few per round, a round a bounded
// number in all, and the endpoint as a whole a bounded rate (ProbeBudget). A changed list does
// not start a new round while one runs.
//
// A direct path is taken only once a packet that came by it was authenticated: the connection
// decrypted it (a forged or replayed packet never decrypts), and it came from a candidate the
// peer named through the relay. It is left for the relay again when nothing authenticated came by
// it for the silence limit while packets waited for an answer, or while the peer's packets came
// through the relay (the peer gave up on the direct path first); the packets lost on it are then
// sent again over the relay as the connection's loss recovery finds them. ngtcp2 sees none of it:
// the virtual path stays what it was, and the streams and datagrams go on.

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "p2p/src/quic/path.hpp"

namespace zodazador::p2p::quic {

class DirectPath;

// Probe datagrams the whole endpoint may send: a bucket that fills at `per_second` up to
// `per_second`, so that many connections together cannot go past it either.
class ProbeBudget {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr double kPerSecond = 128;
  // Takes one datagram's worth; false when the bucket is empty.
  bool take(Clock::time_point now);

 private:
  double tokens_ = kPerSecond;
  Clock::time_point last_{};
};

// What the relayed connections of one endpoint share.
struct DirectPolicy {
  explicit DirectPolicy(std::chrono::milliseconds timeout) : direct_timeout(timeout) {}
  // How long the peer's packets may come through the relay while a direct path is selected
  // before the relay is selected again (RelayOptions::direct_timeout).
  const std::chrono::milliseconds direct_timeout;
  ProbeBudget probe_budget;  // strand
  // Direct packets of relayed connections go nowhere and are not taken (any thread).
  std::atomic<bool> blocked_for_testing{false};
};

class SelectingPath final : public PathShim {
 public:
  using Clock = std::chrono::steady_clock;

  // `sockets` and `policy` are the endpoint's: every connection holds its endpoint.
  SelectingPath(SendQueue& sockets, DirectPolicy& policy, std::unique_ptr<RelayPath> relay);
  ~SelectingPath() override;

  PathKind kind() const override;
  const asio::ip::udp::endpoint& remote() const override;
  const std::string& relay_url() const override;
  bool carries(size_t socket, const asio::ip::udp::endpoint& from) const override;
  bool wait_for_room(const std::shared_ptr<ConnCore>& c) override;
  bool send(std::span<const uint8_t> packets, size_t segment) override;
  void send_now(std::span<const uint8_t> packet) override;
  bool authenticated(size_t socket, const asio::ip::udp::endpoint& from) override;
  void received(size_t bytes) override { received_ += bytes; }
  const RelayPath* relay() const override { return relay_.get(); }
  void describe(std::chrono::nanoseconds rtt, std::vector<PathInfo>& out) const override;

  // The peer's candidates, as it last named them; true when they changed.
  bool set_candidates(std::vector<asio::ip::udp::endpoint> candidates);
  bool has_candidates() const { return !candidates_.empty(); }
  bool on_direct() const { return direct_ != nullptr; }
  // The next packet sent over the relay also goes to each candidate (or, once a round ended, no
  // packet any more).
  void probe_next(bool due = true) { probe_due_ = due; }
  // On a direct path: whether it stayed silent for longer than `limit` while packets waited for
  // an answer (`in_flight`). If so, the relay is selected again.
  bool fall_back_if_silent(bool in_flight, Clock::time_point now, Clock::duration limit);

  // Starts a round of probes until `until`; false (and nothing changed) while one still runs,
  // unless `again` (our own network changed).
  bool start_round(Clock::time_point now, Clock::time_point until, bool again);
  bool probing(Clock::time_point now) const { return now < probing_until_; }
  uint64_t probe_ticks = 0;  // of the current round, for the endpoint's timer
  // The application's word that an accepted connection may look for a direct path, where the
  // endpoint waits for it (RelayOptions::direct_needs_allow).
  bool allowed = false;

  // Datagrams and bytes sent so far to candidates that never answered.
  uint64_t unanswered_probes() const { return unanswered_probes_; }
  uint64_t unanswered_probe_bytes() const { return unanswered_bytes_; }

 private:
  void fall_back(std::string_view why);
  bool blocked() const { return policy_.blocked_for_testing.load(); }

  SendQueue& sockets_;
  DirectPolicy& policy_;
  std::unique_ptr<RelayPath> relay_;
  void probe(std::span<const uint8_t> packets, size_t segment);

  std::vector<asio::ip::udp::endpoint> candidates_;
  // Candidates a packet of the peer came from, authenticated: they take probes without limit.
  std::vector<asio::ip::udp::endpoint> answered_;
  Clock::time_point probing_until_{};
  size_t next_candidate_ = 0;  // where the next tick's probes begin in the list
  size_t round_probes_ = 0;
  std::vector<std::pair<asio::ip::udp::endpoint, size_t>> probes_per_address_;  // this round's
  uint64_t received_ = 0;  // bytes that came from the peer on any path
  uint64_t unanswered_probes_ = 0;
  uint64_t unanswered_bytes_ = 0;
  std::unique_ptr<DirectPath> direct_;  // the selected direct path, if any
  bool probe_due_ = false;
  Clock::time_point last_direct_auth_{};
  std::optional<Clock::time_point> in_flight_since_;
  // Each path's round-trip estimate from when it was last selected.
  mutable std::chrono::nanoseconds relay_rtt_{0};
  mutable std::chrono::nanoseconds direct_rtt_{0};
  asio::ip::udp::endpoint last_direct_;  // reported after a fall-back
};

}  // namespace zodazador::p2p::quic
