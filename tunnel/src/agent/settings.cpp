#include "tunnel/src/agent/settings.hpp"

namespace zodazador::agent {

std::optional<async::Semaphore::Permit> SessionStreams::try_take(std::string_view jti) {
  MutexLock lock(mutex_);
  std::erase_if(by_jti_, [](const auto& entry) { return entry.second->idle(); });
  auto it = by_jti_.find(jti);
  if (it == by_jti_.end()) {
    it = by_jti_.emplace(std::string(jti), std::make_shared<async::Semaphore>(kSessionPassStreams))
             .first;
  }
  return it->second->try_acquire();
}

size_t SessionStreams::entries() const {
  MutexLock lock(mutex_);
  return by_jti_.size();
}

std::shared_ptr<const AgentSettings> make_agent_settings(std::vector<AllowRule> allow,
                                                         BindingMode mode, bool hp_over_relay,
                                                         std::shared_ptr<tunnels::Tunnels> tunnels,
                                                         TargetLookup lookup) {
  auto settings = std::make_shared<AgentSettings>();
  settings->allow = std::move(allow);
  settings->hp_over_relay->store(hp_over_relay);
  settings->tunnels = std::move(tunnels);
  settings->mode = mode;
  settings->lookup = std::move(lookup);
  return settings;
}

}  // namespace zodazador::agent
