/*
 * Runs rounds of public-address discovery. run resolves each relay's host and makes one target per
 * address at the relay's QUIC port. It then sends a request from every socket of the same IP
 * family up to three times, waiting the retry interval between sends. Each request is kept as a
 * probe until take_answer matches an incoming datagram to it by txid, socket and sender, records
 * the address seen once, and stops asking that pair. start and stop both bump the round number, so
 * a coroutine of an older round quits at its next current() check.
 */
#include "p2p/src/quic/discovery.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "base/src/log.hpp"
#include "base/src/net.hpp"
#include "p2p/src/log_targets.hpp"
#include "p2p/src/quic/basics.hpp"
#include "p2p/src/quic/send_queue.hpp"
#include "p2p/src/relay/client.hpp"

namespace zodazador::p2p::quic {

namespace {

// The most sends each (socket, target) pair gets in one round; answered pairs drop out earlier.
constexpr int kDiscoveryAttempts = 3;

}  // namespace

// A plain function with its arguments copied into the frame (see endpoint.cpp on g++ 12).
asio::awaitable<void> AddressDiscovery::run(AddressDiscovery& d, std::shared_ptr<void> owner,
                                            uint64_t round) {
  (void)owner;
  std::vector<asio::ip::udp::endpoint> targets;
  for (const auto& r : d.config_.relays) {
    auto t = relay::parse_relay_target(r.url);
    if (!t) continue;
    auto ips = co_await relay::relay_host_addresses(d.strand_, t->host, d.config_.resolver);
    // The lookup may have outlasted its round. A stale round stops here before it sends anything,
    // instead of mixing its probes into a newer round.
    if (!d.current(round)) co_return;
    if (!ips) {
      log::debug(kDiscoveryLogTarget, "relay address discovery",
                 {log::field("relay", r.url), log::field("error", ips.error())});
      continue;
    }
    for (const auto& ip : *ips) targets.emplace_back(ip, r.quic_port);
  }
  // Every pass checks the round, so a stop or restart during the wait ends the loop after that
  // wait.
  for (int attempt = 0; attempt < kDiscoveryAttempts && d.current(round); ++attempt) {
    d.send_requests(targets);
    d.timer_.expires_after(d.config_.relay.discovery_retry);
    asio::error_code ec;
    // The error is captured, not thrown: a cancel from start or stop only ends the wait, and the
    // loop's round check decides what follows.
    co_await d.timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  // Only a round that ran to its end clears the probes; a newer round's probes must stay.
  if (d.current(round)) d.probes_.clear();  // late answers are not taken
}

void AddressDiscovery::send_requests(const std::vector<asio::ip::udp::endpoint>& targets) {
  for (const auto& to : targets) {
    for (size_t i = 0; i < bound_.size(); ++i) {
      if (bound_[i].address().is_v4() != to.address().is_v4()) continue;
      // A pair that already answered this round is skipped, so retries go only to pairs still
      // silent.
      if (std::find(answered_.begin(), answered_.end(), std::pair{i, to}) != answered_.end())
        continue;
      Probe p;
      random_fill(p.txid.data(), p.txid.size());
      p.socket = i;
      p.to = to;
      sender_.send_now(i, to, relay::discovery_request(p.txid));
      probes_.push_back(p);
    }
  }
}

void AddressDiscovery::start(std::shared_ptr<void> owner) {
  if (config_.relays.empty() || closed_) return;
  ++round_;
  timer_.cancel();
  probes_.clear();
  answered_.clear();
  {
    MutexLock lock(mu_);
    discovered_.clear();
  }
  asio::co_spawn(strand_, run(*this, std::move(owner), round_), asio::detached);
}

void AddressDiscovery::stop(bool for_good) {
  closed_ |= for_good;
  ++round_;
  probes_.clear();
  timer_.cancel();
}

bool AddressDiscovery::take_answer(size_t index, const Datagram& d) {
  // With no probes open, nothing can match, so the answer is not parsed.
  if (probes_.empty()) return false;
  auto answer = relay::read_discovery_answer(d.data);
  if (!answer) return false;
  auto it = std::find_if(probes_.begin(), probes_.end(), [&](const Probe& p) {
    // A matching txid alone is not enough; the socket and the sender must also be the ones the
    // request used.
    return p.txid == answer->txid && p.socket == index && p.to == d.from;
  });
  if (it == probes_.end()) return false;
  answered_.emplace_back(index, d.from);
  // All probes of this pair are removed, including those from earlier attempts with other txids,
  // so their late answers are not taken again.
  std::erase_if(probes_, [&](const Probe& p) { return p.socket == index && p.to == d.from; });
  MutexLock lock(mu_);
  // Two relays or two sockets may see the same mapping; it is kept only once.
  if (std::find(discovered_.begin(), discovered_.end(), answer->seen) == discovered_.end()) {
    discovered_.push_back(answer->seen);
    log::debug(kDiscoveryLogTarget, "public address discovered",
               {log::field("address", net::endpoint_text(answer->seen)),
                log::field("relay", net::endpoint_text(d.from))});
  }
  return true;
}

std::vector<asio::ip::udp::endpoint> AddressDiscovery::discovered() const {
  MutexLock lock(mu_);
  return discovered_;
}

}  // namespace zodazador::p2p::quic
