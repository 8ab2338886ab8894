// Address discovery: each relay's discovery port tells the address and port it saw a request
// come from. The requests leave from the sockets QUIC uses, so what comes back is the mapping a
// NAT gave those sockets. UDP may lose any request: each is sent up to three times.

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "base/src/log.hpp"
#include "base/src/net.hpp"
#include "p2p/src/log_targets.hpp"
#include "p2p/src/quic/endpoint_core.hpp"

namespace zodazador::p2p::quic {

namespace {

constexpr int kDiscoveryAttempts = 3;

asio::awaitable<void> discover(std::shared_ptr<EndpointCore> ep, uint64_t round) {
  auto current = [&] { return !ep->stopped && round == ep->discovery_round; };
  std::vector<asio::ip::udp::endpoint> targets;
  for (const auto& r : ep->config.relays) {
    auto t = relay::parse_relay_target(r.url);
    if (!t) continue;
    auto ips = co_await relay::relay_host_addresses(ep->strand, t->host, ep->config.resolver);
    if (!current()) co_return;
    if (!ips) {
      log::debug(kDiscoveryLogTarget, "relay address discovery",
                 {log::field("relay", r.url), log::field("error", ips.error())});
      continue;
    }
    for (const auto& ip : *ips) targets.emplace_back(ip, r.quic_port);
  }
  for (int attempt = 0; attempt < kDiscoveryAttempts && current(); ++attempt) {
    for (const auto& to : targets) {
      for (size_t i = 0; i < ep->sockets.size(); ++i) {
        if (ep->bound[i].address().is_v4() != to.address().is_v4()) continue;
        if (std::find(ep->answered.begin(), ep->answered.end(), std::pair{i, to}) !=
            ep->answered.end())
          continue;
        EndpointCore::DiscoveryProbe p;
        random_fill(p.txid.data(), p.txid.size());
        p.socket = i;
        p.to = to;
        auto request = relay::discovery_request(p.txid);
        (void)ep->sockets[i]->send(to, request, request.size());
        ep->probes.push_back(p);
      }
    }
    ep->discovery_timer->expires_after(ep->config.relay.discovery_retry);
    asio::error_code ec;
    co_await ep->discovery_timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  if (current()) ep->probes.clear();  // late answers are not taken
}

}  // namespace

void EndpointCore::start_discovery() {
  if (config.relays.empty() || stopped) return;
  if (!discovery_timer) discovery_timer = std::make_unique<asio::steady_timer>(strand);
  ++discovery_round;
  discovery_timer->cancel();
  probes.clear();
  answered.clear();
  {
    Lock lock(mu);
    discovered.clear();
  }
  asio::co_spawn(strand, discover(shared_from_this(), discovery_round), asio::detached);
}

void EndpointCore::stop_discovery() {
  ++discovery_round;
  probes.clear();
  if (discovery_timer) discovery_timer->cancel();
}

bool EndpointCore::take_discovery_answer(size_t index, const Datagram& d) {
  if (probes.empty()) return false;
  auto answer = relay::read_discovery_answer(d.data);
  if (!answer) return false;
  auto it = std::find_if(probes.begin(), probes.end(), [&](const DiscoveryProbe& p) {
    return p.txid == answer->txid && p.socket == index && p.to == d.from;
  });
  if (it == probes.end()) return false;
  answered.emplace_back(index, d.from);
  std::erase_if(probes,
                [&](const DiscoveryProbe& p) { return p.socket == index && p.to == d.from; });
  Lock lock(mu);
  if (std::find(discovered.begin(), discovered.end(), answer->seen) == discovered.end()) {
    discovered.push_back(answer->seen);
    log::debug(kDiscoveryLogTarget, "public address discovered",
               {log::field("address", net::endpoint_text(answer->seen)),
                log::field("relay", net::endpoint_text(d.from))});
  }
  return true;
}

}  // namespace zodazador::p2p::quic
