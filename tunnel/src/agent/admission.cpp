#include "tunnel/src/agent/admission.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <asio/this_coro.hpp>
#include <exception>

#include "base/src/async/deadline.hpp"

namespace zodazador::agent {

namespace {

bool is_own_machine(const asio::ip::address& address) {
  if (address.is_v4()) return address.to_v4().to_bytes()[0] == 127;
  return address.to_v6() == asio::ip::address_v6::loopback();
}

using Addresses = std::vector<asio::ip::tcp::endpoint>;

// Takes one of the endpoint's permits for the device, then looks the host up on the blocking
// pool. Cancellation (the budget ran out) ends it with the Cancelled error, which the deadline
// takes for its time-out.
asio::awaitable<Result<Addresses>> lookup_with_permit(std::shared_ptr<const AgentSettings> settings,
                                                      std::string device, std::string host,
                                                      uint16_t port) {
  auto permit = co_await settings->resolve_permits->take(std::move(device));
  if (!permit && async::is_cancellation(permit.error())) co_return fail(std::move(permit.error()));
  if (!permit) co_return fail("resolve target: the agent is stopping");
  if (!settings->lookup.pool || !settings->lookup.lookup) {
    co_return fail("resolve target: the lookup failed");
  }

  // The job owns the permit: it goes back when the lookup returns, not when we stop waiting, for
  // the lookup holds a pool thread until then; so a resolver that hangs ties up at most
  // kLookupPermits threads, and devices whose names hang keep the reserve's permits one to a
  // device.
  auto job = [permit = std::move(*permit), lookup = settings->lookup.lookup,
              host]() -> Result<std::vector<asio::ip::address>> { return lookup(host); };
  auto found = co_await settings->lookup.pool->try_run(std::move(job), "the lookup failed");
  if (!found && async::is_cancellation(found.error())) co_return fail(std::move(found.error()));
  if (!found) co_return fail(std::move(found.error()).context("resolve target"));
  Addresses out;
  out.reserve(found->size());
  for (const auto& address : *found) out.emplace_back(address, port);
  co_return out;
}

}  // namespace

asio::awaitable<Result<Addresses>> resolve_target(std::shared_ptr<const AgentSettings> settings,
                                                  std::string device, std::string host,
                                                  uint16_t port) {
  // An IP literal is its own answer: it takes no permit and waits for no lookup.
  asio::error_code ec;
  auto literal = asio::ip::make_address(host, ec);
  if (!ec) co_return Addresses{{literal, port}};
  async::Sleeper& sleeper =
      settings->lookup.sleeper ? *settings->lookup.sleeper : async::real_sleeper();
  auto outcome = co_await async::with_deadline(
      lookup_with_permit(settings, std::move(device), std::move(host), port), kResolveBudget,
      sleeper);
  if (!outcome) {
    if (outcome.error().find<async::TimedOut>()) {
      co_return fail(fmt::format("resolve target: no answer within {} s", kResolveBudget.count()));
    }
    co_return fail(outcome.error());
  }
  co_return std::move(*outcome);
}

asio::awaitable<Result<asio::ip::tcp::endpoint>> resolve_and_check_target(
    std::shared_ptr<const AgentSettings> settings, std::string device, std::string host,
    uint16_t port, std::string kind) {
  auto addresses = co_await resolve_target(settings, std::move(device), std::move(host), port);
  if (!addresses) co_return fail(std::move(addresses.error()));
  co_return admit_addresses(settings->mode, settings->allow, *addresses, port, kind);
}

bool never_allowed_address(const asio::ip::address& address) {
  if (address.is_v4()) {
    const auto b = address.to_v4().to_bytes();
    if (b[0] == 127) return true;
    if (b[0] == 169 && b[1] == 254) return true;
    if (b[0] >= 224 && b[0] <= 239) return true;
    const bool zeros = std::all_of(b.begin(), b.end(), [](uint8_t x) { return x == 0; });
    const bool ones = std::all_of(b.begin(), b.end(), [](uint8_t x) { return x == 255; });
    return zeros || ones;
  }
  const auto b = address.to_v6().to_bytes();
  if (b[0] == 0xff) return true;
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return true;
  // :: and ::1: every byte zero but possibly the lowest bit of the last.
  return std::all_of(b.begin(), b.end() - 1, [](uint8_t x) { return x == 0; }) && b[15] <= 1;
}

bool allow_list_permits(std::span<const AllowRule> rules, const asio::ip::address& address,
                        uint16_t port, std::string_view kind) {
  if (never_allowed_address(address)) return false;
  return std::any_of(rules.begin(), rules.end(), [&](const AllowRule& rule) {
    return rule.network.contains(address) && rule.port_lo <= port && port <= rule.port_hi &&
           (rule.protocol == "*" || rule.protocol == kind);
  });
}

bool all_addresses_allowed(std::span<const asio::ip::tcp::endpoint> addresses,
                           std::span<const AllowRule> rules, uint16_t port, std::string_view kind) {
  return !addresses.empty() &&
         std::all_of(addresses.begin(), addresses.end(), [&](const asio::ip::tcp::endpoint& a) {
           return allow_list_permits(rules, a.address(), port, kind);
         });
}

Result<asio::ip::tcp::endpoint> admit_addresses(BindingMode mode, std::span<const AllowRule> rules,
                                                std::span<const asio::ip::tcp::endpoint> addresses,
                                                uint16_t port, std::string_view kind) {
  if (addresses.empty()) return fail("target does not resolve");
  for (const auto& a : addresses) {
    if (mode == BindingMode::Gateway) {
      // allow_list_permits refuses the never-admitted addresses itself.
      if (!allow_list_permits(rules, a.address(), port, kind)) {
        return fail("target is not on the allow-list");
      }
    } else if (!is_own_machine(a.address())) {
      return fail("this agent reaches only its own machine");
    }
  }
  return addresses.front();
}

Result<void> check_ftp_data_channel(uint16_t port, bool ftp_tunnel_open) {
  if (port < 1024) return fail("an FTP data channel goes to a port of 1024 or above");
  if (!ftp_tunnel_open) return fail("no FTP session is open for this data channel");
  return {};
}

}  // namespace zodazador::agent
