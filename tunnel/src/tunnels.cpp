/*
 * Keeps one table of tunnel entries for a binding: open_session files an entry under a fresh id
 * and returns a handle whose last release moves it through end_session into the bounded ended
 * queue. Stream tasks update the shared byte counters and withdrawn flag directly, while the
 * supervisor takes the mutex to build reports, mark withdrawals and drop ended entries.
 * sessions_text picks which entries a heartbeat carries and returns the ended ids it used, which
 * the caller then passes to acknowledge_sessions or count_rejected_sessions. Connection paths are
 * read live for open entries and frozen into the entry when it ends.
 */
#include "tunnel/src/tunnels.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <unordered_set>

#include "base/src/codec.hpp"
#include "base/src/crypto.hpp"
#include "base/src/net.hpp"
#include "base/src/text.hpp"

namespace zodazador::tunnels {

namespace {

// 8 random bytes as 16 lowercase hex characters. Should the random source fail, the entry id
// still gives a text the portal can tell apart within this table.
std::string new_session_id(uint64_t entry_id) {
  std::array<uint8_t, 8> bytes{};
  if (!crypto::random_bytes(bytes)) return fmt::format("{:016x}", entry_id);
  return hex::encode(bytes);
}

std::string_view without_trailing_slashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return url;
}

// Lets optional report fields appear as JSON null instead of being left out, so every key is
// always present.
template <class T>
nlohmann::ordered_json or_null(const std::optional<T>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

std::string compact(const nlohmann::ordered_json& j) {
  // Replacing bad UTF-8 instead of throwing: the sessions text must always be written.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

bool WithdrawnFlag::set() {
  // exchange makes only the first caller see false, so waiters are notified once and withdraw
  // counts each entry at most once.
  if (set_.exchange(true)) return false;
  changed_.notify_all();
  return true;
}

asio::awaitable<Result<void>> WithdrawnFlag::wait() {
  for (;;) {
    // The generation is read before the flag, so a set() between the two still wakes us.
    uint64_t seen = changed_.generation();
    if (set_.load()) co_return Result<void>{};
    // Any error from the notifier ends the wait as cancelled; otherwise the loop re-reads the
    // flag, since a change of generation alone does not prove the flag is set.
    if (std::error_code ec = co_await changed_.changed(seen))
      co_return fail(async::cancelled_error());
  }
}

Tunnels::Tunnels(std::shared_ptr<Clock> clock) : clock_(std::move(clock)) {}

std::shared_ptr<Tunnels> new_table(std::shared_ptr<Clock> clock) {
  return std::make_shared<Tunnels>(std::move(clock));
}

TunnelHandle::TunnelHandle(std::shared_ptr<Tunnels> table, uint64_t entry_id,
                           std::shared_ptr<ByteCounter> tx, std::shared_ptr<ByteCounter> rx,
                           std::shared_ptr<WithdrawnFlag> withdrawn)
    : table_(std::move(table)),
      entry_id_(entry_id),
      tx_(std::move(tx)),
      rx_(std::move(rx)),
      withdrawn_(std::move(withdrawn)) {}

// The entry stays open for as long as any holder of the shared handle lives; an id already ended
// is ignored by end_session.
TunnelHandle::~TunnelHandle() { end_session(*table_, entry_id_); }

std::shared_ptr<TunnelHandle> open_session(const std::shared_ptr<Tunnels>& table,
                                           SessionStart start) {
  // Ids come from an atomic counter before the lock is taken, so they are unique and increase in
  // creation order, which is the order open_ iterates in.
  const uint64_t entry_id = table->next_id_.fetch_add(1);
  // The counters and flag are shared by the table entry and the handle, so the copy loops update
  // them without the table's mutex.
  auto tx = std::make_shared<ByteCounter>(0);
  auto rx = std::make_shared<ByteCounter>(0);
  auto withdrawn = std::make_shared<WithdrawnFlag>();

  TunnelSession session;
  session.cid = start.cid;
  session.id = new_session_id(entry_id);
  session.sub = std::move(start.sub);
  session.target = std::move(start.target);
  session.who = std::move(start.who);
  session.since = table->clock_->unix_now();
  session.node = std::move(start.node);
  session.proto = std::move(start.proto);
  session.connection = std::move(start.connection);
  session.tx = tx;
  session.rx = rx;
  session.withdrawn = withdrawn;
  {
    // The entry is inserted before the handle exists, so the handle's destructor always finds it.
    MutexLock lock(table->mutex_);
    table->open_.emplace(entry_id, std::move(session));
  }
  return std::make_shared<TunnelHandle>(table, entry_id, std::move(tx), std::move(rx),
                                        std::move(withdrawn));
}

void end_session(Tunnels& table, uint64_t entry_id) {
  // The connection is let go after the lock: its last release may do work of its own.
  std::shared_ptr<p2p::Connection> released;
  MutexLock lock(table.mutex_);
  auto it = table.open_.find(entry_id);
  if (it == table.open_.end()) return;
  TunnelSession session = std::move(it->second);
  table.open_.erase(it);
  if (session.connection) {
    // The path and round-trip time are frozen here, because an ended entry no longer holds a
    // connection to ask.
    PathNow now = current_path(*session.connection);
    session.path = std::move(now.path);
    session.rtt_ms = now.rtt_ms;
    released = std::move(session.connection);
  }
  session.ended = table.clock_->unix_now();
  table.ended_.emplace_back(entry_id, std::move(session));
  while (table.ended_.size() > kEndedLimit) table.ended_.pop_front();
}

asio::awaitable<Result<void>> wait_access_withdrawn(std::shared_ptr<WithdrawnFlag> withdrawn) {
  co_return co_await withdrawn->wait();
}

size_t withdraw(Tunnels& table, std::span<const WithdrawnGrant> grants) {
  size_t changed = 0;
  MutexLock lock(table.mutex_);
  // Each open entry is checked against the grants until the first one whose sub and cid match; a
  // grant without cid matches every connection of its sub.
  for (auto& [id, session] : table.open_) {
    for (const WithdrawnGrant& grant : grants) {
      if (session.sub != grant.sub) continue;
      if (grant.cid && session.cid != grant.cid) continue;
      if (session.withdrawn->set()) ++changed;
      break;
    }
  }
  return changed;
}

PathNow current_path(const p2p::Connection& connection) {
  for (const p2p::PathInfo& path : connection.paths()) {
    if (!path.selected) continue;
    PathNow now;
    // Negative counts are clamped to 0 before dividing, so the unsigned result never wraps; the
    // division truncates toward zero.
    now.rtt_ms = static_cast<uint64_t>(std::max<int64_t>(path.rtt.count(), 0) / 1'000'000);
    switch (path.kind) {
      case p2p::PathKind::Direct:
        now.path = ConnectionPath::direct(path.remote);
        break;
      case p2p::PathKind::Relay:
        now.path = ConnectionPath::relay(path.relay_url);
        break;
    }
    return now;
  }
  // With no selected path, the result has kind None and no round-trip time.
  return {};
}

nlohmann::ordered_json SessionReport::to_json() const {
  nlohmann::ordered_json j;
  j["id"] = id;
  j["node"] = node;
  j["sub"] = sub;
  j["tgt"] = tgt;
  j["since"] = since;
  j["ended"] = or_null(ended);
  j["path"] = path;
  j["relay"] = or_null(relay);
  j["remote"] = or_null(remote);
  j["rtt_ms"] = or_null(rtt_ms);
  j["tx"] = tx;
  j["rx"] = rx;
  if (cid) j["cid"] = *cid;
  return j;
}

SessionReport session_report(const TunnelSession& session,
                             std::span<const std::string> relay_urls) {
  // Open entries with a connection report the live path; ended ones report what end_session
  // stored.
  PathNow now = !session.ended && session.connection ? current_path(*session.connection)
                                                     : PathNow{session.path, session.rtt_ms};
  SessionReport report;
  report.id = session.id;
  report.node = session.node;
  report.sub = session.sub;
  report.tgt = session.target + "/" + session.proto;
  report.since = session.since;
  report.ended = session.ended;
  switch (now.path.kind) {
    case ConnectionPath::Kind::Relay: {
      report.path = "relay";
      // The configured relay URL is reported in its own spelling when it equals the path's URL
      // apart from ASCII case and trailing slashes; with no match, relay stays null.
      auto wanted = without_trailing_slashes(now.path.relay_url);
      for (const std::string& url : relay_urls) {
        if (text::iequals_ascii(without_trailing_slashes(url), wanted)) {
          report.relay = url;
          break;
        }
      }
      break;
    }
    case ConnectionPath::Kind::Direct:
      report.path = "direct";
      report.remote = net::endpoint_text(now.path.remote);
      break;
    case ConnectionPath::Kind::None:
      report.path = "unknown";
      break;
  }
  report.rtt_ms = now.rtt_ms;
  // A missing counter reports 0 instead of failing.
  report.tx = session.tx ? session.tx->load() : 0;
  report.rx = session.rx ? session.rx->load() : 0;
  report.cid = session.cid;
  return report;
}

void append_session_reports(const std::deque<std::pair<uint64_t, TunnelSession>>& entries,
                            std::span<const std::string> relay_urls,
                            std::vector<std::pair<uint64_t, SessionReport>>& out) {
  for (const auto& [id, session] : entries)
    out.emplace_back(id, session_report(session, relay_urls));
}

SessionsText sessions_text(const Tunnels& table, std::span<const std::string> relay_urls) {
  struct Kept {
    uint64_t id;
    bool ended;
    std::string json;
  };
  std::vector<Kept> kept;
  {
    MutexLock lock(table.mutex_);
    const size_t total = table.ended_.size() + table.open_.size();
    // The surplus is skipped from the oldest side: with 10 ended and 60 open entries, total 70
    // exceeds 64 by 6, so the first 6 ended entries are left out and the rest are kept.
    size_t skip = total > kReportLimit ? total - kReportLimit : 0;
    kept.reserve(std::min(total, kReportLimit));
    for (const auto& [id, session] : table.ended_) {
      if (skip > 0) {
        --skip;
        continue;
      }
      // Reports are serialized under the lock, so the live path and counters are read while the
      // entry cannot end.
      kept.push_back({id, true, compact(session_report(session, relay_urls).to_json())});
    }
    for (const auto& [id, session] : table.open_) {
      if (skip > 0) {
        --skip;
        continue;
      }
      kept.push_back({id, false, compact(session_report(session, relay_urls).to_json())});
    }
  }

  // The array's length is its brackets, the reports and a comma between each two.
  auto length = [&](size_t first) {
    size_t n = kept.size() - first;
    size_t bytes = 2 + (n > 0 ? n - 1 : 0);
    for (size_t i = first; i < kept.size(); ++i) bytes += kept[i].json.size();
    return bytes;
  };
  size_t first = 0;
  size_t bytes = length(0);
  // Whole reports are dropped from the front until the array fits. With reports of 20000, 10000
  // and 5000 bytes, 35004 becomes 15003 after the first one and its comma are removed.
  while (bytes > kReportBytes && first < kept.size()) {
    bytes -= kept[first].json.size() + (kept.size() - first > 1 ? 1 : 0);
    ++first;
  }

  SessionsText out;
  out.text.reserve(bytes);
  out.text.push_back('[');
  for (size_t i = first; i < kept.size(); ++i) {
    if (i > first) out.text.push_back(',');
    out.text += kept[i].json;
    // Only ended entries that actually made it into the text are listed, so acknowledging them
    // never drops an unreported entry.
    if (kept[i].ended) out.ended_ids.push_back(kept[i].id);
  }
  out.text.push_back(']');
  return out;
}

void acknowledge_sessions(Tunnels& table, std::span<const uint64_t> ids) {
  // A set makes duplicate ids harmless; ids that are open or unknown remove nothing.
  const std::unordered_set<uint64_t> done(ids.begin(), ids.end());
  MutexLock lock(table.mutex_);
  std::erase_if(table.ended_, [&](const auto& entry) { return done.contains(entry.first); });
}

size_t count_rejected_sessions(Tunnels& table, std::span<const uint64_t> ids) {
  // Duplicate ids in one call add only one rejection.
  const std::unordered_set<uint64_t> rejected(ids.begin(), ids.end());
  MutexLock lock(table.mutex_);
  for (auto& [id, session] : table.ended_) {
    if (rejected.contains(id)) ++session.rejections;
  }
  // The sweep covers every ended entry, not only the listed ones, and returns how many were
  // removed.
  return std::erase_if(
      table.ended_, [](const auto& entry) { return entry.second.rejections >= kRejectionLimit; });
}

std::vector<ActiveSession> active_sessions(const Tunnels& table) {
  std::vector<ActiveSession> out;
  MutexLock lock(table.mutex_);
  out.reserve(table.open_.size());
  // open_ is a map keyed by entry id, so the result comes out in id order.
  for (const auto& [id, session] : table.open_) {
    out.push_back({session.sub, session.target, session.who, session.since});
  }
  return out;
}

}  // namespace zodazador::tunnels
