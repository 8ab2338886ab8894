/*
 * Keeps semaphores keyed by session pass, created on demand and dropped once nobody holds or waits
 * on them, and builds an endpoint's shared settings from its start arguments. Every access to the
 * map runs under one mutex, so pruning, lookup and insertion never interleave.
 */
#include "tunnel/src/agent/settings.hpp"

namespace zodazador::agent {

std::shared_ptr<async::Semaphore> PermitsByKey::entry(std::string_view key) {
  MutexLock lock(mutex_);
  // An entry a waiter still holds stays, so that a key never has two at once.
  std::erase_if(by_key_,
                [](const auto& e) { return e.second->idle() && e.second.use_count() == 1; });
  // The sweep runs before the find, so a key whose old entry was just dropped gets a fresh
  // semaphore with all per_key_ permits.
  auto it = by_key_.find(key);
  if (it == by_key_.end())
    it = by_key_.emplace(std::string(key), std::make_shared<async::Semaphore>(per_key_)).first;
  return it->second;
}

std::optional<async::Semaphore::Permit> PermitsByKey::try_take(std::string_view key) {
  return entry(key)->try_acquire();
}

// Counts the entries as they stand, so idle ones linger until the next entry() call sweeps them.
size_t PermitsByKey::entries() const {
  MutexLock lock(mutex_);
  return by_key_.size();
}

std::shared_ptr<const AgentSettings> make_agent_settings(std::vector<AllowRule> allow,
                                                         BindingMode mode, bool hp_over_relay,
                                                         std::shared_ptr<tunnels::Tunnels> tunnels,
                                                         TargetLookup lookup) {
  auto settings = std::make_shared<AgentSettings>();
  settings->allow = std::move(allow);
  // The value goes into the atomic that the default member initializer created, not a new one, so
  // whoever copies this pointer from the settings sees later stores.
  settings->hp_over_relay->store(hp_over_relay);
  settings->tunnels = std::move(tunnels);
  settings->mode = mode;
  settings->lookup = std::move(lookup);
  return settings;
}

}  // namespace zodazador::agent
