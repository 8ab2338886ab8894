#include "tray/src/core/model/snapshot.hpp"

#include <algorithm>
#include <ctime>

#include "agent/src/files/status_files.hpp"
#include "base/src/sorted.hpp"
#include "tray/src/core/model/moment.hpp"
#include "tray/src/core/model/unicode.hpp"

namespace zodazador::model {
namespace {

std::string or_empty(std::optional<std::string> text) { return std::move(text).value_or(""); }

StatusSnapshot snapshot_of(files::Status s, std::string unknown_mode) {
  StatusSnapshot out;
  out.state = s.state;
  out.name = or_empty(std::move(s.name));
  out.portal = std::move(s.portal);
  for (files::ActiveTunnel& t : s.active_tunnels) {
    out.active_tunnels.push_back({std::move(t.user), std::move(t.target), std::move(t.since)});
  }
  out.agent_id = or_empty(std::move(s.agent_id));
  out.mode = s.mode;
  out.unknown_mode = std::move(unknown_mode);
  out.last_heartbeat = or_empty(std::move(s.last_heartbeat));
  out.version = std::move(s.version);
  out.database_id = s.database_id;
  out.database_label = or_empty(std::move(s.database_label));
  out.relay = or_empty(std::move(s.relay));
  out.problem = or_empty(std::move(s.problem));
  return out;
}

// One file as the window shows it: a file that cannot be taken is the default snapshot.
StatusSnapshot snapshot_of(const files::StatusFile& f, bool running) {
  StatusSnapshot s = f.was_read() ? snapshot_of(f.status, f.unknown_mode) : default_snapshot();
  s.agent_running = running;
  s.written_at = f.written_at.value_or(0);
  return s;
}

// One snapshot per binding folder the window can show: a file that cannot be read is left out, a
// malformed one is an offline link under its folder's id, and a folder whose agent has not
// written yet is connecting, as its state.json describes it.
std::vector<StatusSnapshot> links_of(const files::StatusFiles& read) {
  std::vector<StatusSnapshot> out;
  for (const files::LinkFiles& link : read.links) {
    switch (link.status.read) {
      case files::StatusFile::Read::Unreadable:
        continue;
      case files::StatusFile::Read::Missing:
        if (!link.waiting) continue;
        out.push_back(snapshot_of(files::waiting_status(*link.waiting), {}));
        out.back().agent_running = read.writer_alive();
        continue;
      case files::StatusFile::Read::Malformed:
      case files::StatusFile::Read::Read:
        break;
    }
    StatusSnapshot s = snapshot_of(link.status, read.writer_alive());
    if (s.agent_id.empty()) s.agent_id = link.agent_id;
    out.push_back(std::move(s));
  }
  return stable_sorted(std::move(out), compare_links);
}

// The summary of the links (at least one) and the overall file: the most live link counts.
StatusSnapshot summary(const StatusSnapshot& overall, const std::vector<StatusSnapshot>& links) {
  std::vector<const StatusSnapshot*> counted;
  for (const StatusSnapshot& l : links) {
    if (l.state != LinkState::Revoked) counted.push_back(&l);
  }
  StatusSnapshot r;
  if (counted.empty()) {
    r.state = LinkState::Revoked;
    r.name = links.front().name;
    r.portal = links.front().portal;
    r.version = overall.version;
    return r;
  }
  r.state = counted.front()->state;
  for (const StatusSnapshot* l : counted) {
    if (files::state_rank(l->state) >= files::state_rank(r.state)) r.state = l->state;
    if (!l->name.empty()) r.name += (r.name.empty() ? "" : ", ") + l->name;
    r.active_tunnels.insert(r.active_tunnels.end(), l->active_tunnels.begin(),
                            l->active_tunnels.end());
    r.last_heartbeat = std::max(r.last_heartbeat, l->last_heartbeat);
    if (r.problem.empty()) r.problem = l->problem;
  }
  r.portal = counted.front()->portal;
  if (counted.size() == 1) {
    const StatusSnapshot& one = *counted.front();
    r.agent_id = one.agent_id;
    r.mode = one.mode;
    r.unknown_mode = one.unknown_mode;
    r.database_id = one.database_id;
    r.database_label = one.database_label;
    r.relay = one.relay;
  }
  r.version = overall.version.empty() ? counted.front()->version : overall.version;
  return r;
}

}  // namespace

StatusSnapshot default_snapshot() { return StatusSnapshot{}; }

StatusSnapshot parse_status(std::string_view text) {
  auto s = files::parse_status_text(text, files::Tolerance::Lenient);
  return s ? snapshot_of(std::move(s->status), std::move(s->unknown_mode)) : default_snapshot();
}

bool held_down(const StatusSnapshot& s) {
  return !s.agent_running && (s.state == LinkState::Connected || s.state == LinkState::Connecting);
}

std::vector<StatusSnapshot> read_links(const std::filesystem::path& state_dir) {
  return links_of(files::read_status_files(state_dir, files::Tolerance::Lenient));
}

bool compare_links(const StatusSnapshot& a, const StatusSnapshot& b) {
  const std::string la = unicode_lower(a.name), lb = unicode_lower(b.name);
  if (la != lb) return la < lb;
  return a.agent_id < b.agent_id;
}

StatusSnapshot read_status(const std::filesystem::path& state_dir) {
  const files::StatusFiles read = files::read_status_files(state_dir, files::Tolerance::Lenient);
  StatusSnapshot overall = snapshot_of(read.overall, read.writer_alive());
  if (read.overall.read == files::StatusFile::Read::Missing) {
    overall.state = LinkState::NotEnrolled;
  }
  std::vector<StatusSnapshot> links = links_of(read);
  if (links.empty()) return overall;
  StatusSnapshot r = summary(overall, links);
  r.agent_running = read.writer_alive();
  for (const StatusSnapshot& l : links) r.written_at = std::max(r.written_at, l.written_at);
  r.written_at = std::max(r.written_at, overall.written_at);
  return r;
}

std::string time_of_day(std::string_view text) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  int64_t offset = 0;
  if (localtime_r(&now, &local) != nullptr) offset = local.tm_gmtoff;
  return time_of_day(text, offset);
}

std::string time_of_day(std::string_view text, int64_t utc_offset_seconds) {
  if (auto t = parse_rfc3339_strict(text)) {
    int64_t local = static_cast<int64_t>(*t) + utc_offset_seconds;
    int64_t day_seconds = ((local % 86400) + 86400) % 86400;
    char buf[8];
    std::snprintf(buf, sizeof buf, "%02d:%02d", static_cast<int>(day_seconds / 3600),
                  static_cast<int>(day_seconds % 3600 / 60));
    return buf;
  }
  size_t t_at = text.find('T');
  if (t_at != std::string_view::npos) {
    std::string_view rest = text.substr(t_at + 1);
    if (rest.size() >= 5 && rest[2] == ':') return std::string(rest.substr(0, 5));
  }
  return std::string(text);
}

}  // namespace zodazador::model
