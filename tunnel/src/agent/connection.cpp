#include "tunnel/src/agent/connection.hpp"

#include <fmt/format.h>

#include "base/src/codec.hpp"
#include "base/src/log.hpp"

namespace zodazador::agent {

std::optional<std::pair<size_t, size_t>> RemoteTable::passless_and_total(
    const p2p::EndpointId& remote) const {
  MutexLock lock(mutex_);
  auto it = entries_.find(remote);
  if (it == entries_.end()) return std::nullopt;
  return std::pair{it->second.passless, it->second.total};
}

RemoteSlot::RemoteSlot(std::shared_ptr<RemoteTable> table,
                       std::shared_ptr<async::Semaphore> permits, p2p::EndpointId remote)
    : table(std::move(table)), permits(std::move(permits)), remote(remote) {}

RemoteSlot::~RemoteSlot() { release_remote_slot(*this); }

std::shared_ptr<RemoteSlot> admit_remote(const std::shared_ptr<RemoteTable>& table,
                                         const p2p::EndpointId& remote) {
  MutexLock lock(table->mutex_);
  auto [it, inserted] = table->entries_.try_emplace(remote);
  RemoteEntry& entry = it->second;
  if (inserted) entry.permits = std::make_shared<async::Semaphore>(kDeviceWaitingStreams);
  if (entry.passless >= kPasslessConnections) return nullptr;
  ++entry.passless;
  ++entry.total;
  return std::make_shared<RemoteSlot>(table, entry.permits, remote);
}

void count_refused_pass(p2p::Connection& connection, std::atomic<uint64_t>& refused) {
  if (refused.fetch_add(1) < kRefusedPassesToClose - 1) return;
  log::debug("zodazador::agent", fmt::format("{} streams without a valid pass; connection closed",
                                             kRefusedPassesToClose));
  connection.close(0, "too many refused passes");
}

void note_valid_pass(std::atomic<uint64_t>& refused, RemoteSlot& slot) {
  refused.exchange(0);
  if (slot.got_pass.exchange(true)) return;
  MutexLock lock(slot.table->mutex_);
  auto it = slot.table->entries_.find(slot.remote);
  if (it != slot.table->entries_.end() && it->second.passless > 0) --it->second.passless;
}

void release_remote_slot(RemoteSlot& slot) {
  // The semaphore handle of a removed entry is let go after the lock.
  std::shared_ptr<async::Semaphore> dropped;
  MutexLock lock(slot.table->mutex_);
  auto it = slot.table->entries_.find(slot.remote);
  if (it == slot.table->entries_.end()) return;
  RemoteEntry& entry = it->second;
  if (!slot.got_pass.load() && entry.passless > 0) --entry.passless;
  if (entry.total > 0) --entry.total;
  if (entry.total == 0) {
    dropped = std::move(entry.permits);
    slot.table->entries_.erase(it);
  }
}

FtpControls::Guard::Guard(std::shared_ptr<FtpControls> controls,
                          std::pair<std::string, uint16_t> key)
    : controls_(std::move(controls)), key_(std::move(key)) {}

FtpControls::Guard& FtpControls::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    release();
    controls_ = std::move(other.controls_);
    key_ = std::move(other.key_);
  }
  return *this;
}

FtpControls::Guard::~Guard() { release(); }

void FtpControls::Guard::release() {
  if (!controls_) return;
  auto controls = std::move(controls_);
  MutexLock lock(controls->mutex_);
  auto it = controls->counts_.find(key_);
  if (it != controls->counts_.end() && it->second > 0) --it->second;
}

bool FtpControls::is_open(std::string_view host, uint16_t port) const {
  MutexLock lock(mutex_);
  auto it = counts_.find(std::pair{std::string(host), port});
  return it != counts_.end() && it->second != 0;
}

FtpControls::Guard FtpControls::enter(std::string host, uint16_t port) {
  std::pair key{std::move(host), port};
  {
    MutexLock lock(mutex_);
    ++counts_[key];
  }
  return Guard(shared_from_this(), std::move(key));
}

std::shared_ptr<tunnels::TunnelHandle> SessionTunnels::share_or_open(
    const SessionTarget& target,
    const std::function<std::shared_ptr<tunnels::TunnelHandle>()>& open) {
  MutexLock lock(mutex_);
  std::erase_if(by_target_, [](const auto& entry) { return entry.second.expired(); });
  auto it = by_target_.find(target);
  if (it != by_target_.end()) {
    if (auto live = it->second.lock()) return live;
  }
  auto handle = open();
  by_target_.insert_or_assign(target, handle);
  return handle;
}

int tunnel_protocol(std::string_view alpn) { return alpn == "zodazador/2" ? 2 : 1; }

std::shared_ptr<ConnectionShared> make_connection_shared(
    std::shared_ptr<p2p::Connection> connection, std::shared_ptr<RemoteSlot> slot) {
  auto shared = std::make_shared<ConnectionShared>();
  const p2p::EndpointId id = connection->remote_id();
  shared->remote_text = hex::encode(id);
  shared->protocol = tunnel_protocol(connection->alpn());
  shared->connection = std::move(connection);
  shared->stream_permits = std::make_shared<async::Semaphore>(kConnectionWaitingStreams);
  shared->queue_places = std::make_shared<async::Semaphore>(kConnectionQueuedStreams);
  shared->slot = std::move(slot);
  shared->flow_table = std::make_shared<udp::FlowTable>();
  shared->ftp_controls = std::make_shared<FtpControls>();
  shared->session_tunnels = std::make_shared<SessionTunnels>();
  return shared;
}

}  // namespace zodazador::agent
