/*
 * Turns the agent's status files, read leniently by files::read_status_files, into the snapshots
 * the window shows. read_statuses builds the overall snapshot and one snapshot per shown link,
 * sorted by compare_links. When there are links, the overall snapshot is replaced by a summary
 * that merges the links that are not revoked. snapshot_of normalises every snapshot by dropping
 * empty text members. time_of_day formats RFC 3339 moments as local hours and minutes, with a
 * fallback to the raw text.
 */
#include "tray/src/core/model/snapshot.hpp"

#include <algorithm>
#include <ctime>

#include "agent/src/files/status_files.hpp"
#include "base/src/sorted.hpp"
#include "tray/src/core/model/moment.hpp"
#include "tray/src/core/model/unicode.hpp"

namespace zodazador::model {
namespace {

// The lenient reading gives a text member that is there but empty; the window takes it as none.
void drop_empty(std::optional<std::string>& member) {
  if (member && member->empty()) member.reset();
}

StatusSnapshot snapshot_of(files::Status s, std::string unknown_mode, bool running,
                           std::optional<uint64_t> written_at) {
  // Only these five text members are normalised; the others keep what the reading gave.
  for (std::optional<std::string>* member :
       {&s.agent_id, &s.name, &s.last_heartbeat, &s.database_label, &s.relay}) {
    drop_empty(*member);
  }
  return StatusSnapshot{std::move(s), std::move(unknown_mode), running, written_at.value_or(0)};
}

// One snapshot per binding folder with something to show.
std::vector<StatusSnapshot> links_of(const files::StatusFiles& read) {
  std::vector<StatusSnapshot> out;
  for (const files::LinkFiles& link : read.links) {
    if (!link.shown) continue;
    // A link whose own status file was not read shows no unknown mode; the writer's liveness is
    // the same one for every link.
    out.push_back(snapshot_of(*link.shown, link.status.was_read() ? link.status.unknown_mode : "",
                              read.writer_alive(), link.status.written_at));
  }
  // The sort is stable, so links with equal lower-cased name and agent id keep the order the
  // reading gave.
  return stable_sorted(std::move(out), compare_links);
}

// The summary of the links (at least one) and the overall file: the most live link counts.
StatusSnapshot summary(const StatusSnapshot& overall, const std::vector<StatusSnapshot>& links) {
  std::vector<const StatusSnapshot*> counted;
  for (const StatusSnapshot& l : links) {
    // Revoked links take no part in the merge unless every link is revoked.
    if (l.status.state != LinkState::Revoked) counted.push_back(&l);
  }
  StatusSnapshot r;
  files::Status& out = r.status;
  // All links revoked: the summary is Revoked and borrows name and portal from the first link in
  // sorted order; every other member keeps its default.
  if (counted.empty()) {
    out.state = LinkState::Revoked;
    out.name = links.front().status.name;
    out.portal = links.front().status.portal;
    out.version = overall.status.version;
    return r;
  }
  out.state = counted.front()->status.state;
  std::string names;
  for (const StatusSnapshot* l : counted) {
    const files::Status& s = l->status;
    // With >=, a later link of equal rank replaces the state, so among equals the last counted
    // link's state wins.
    if (files::state_rank(s.state) >= files::state_rank(out.state)) out.state = s.state;
    // Names join in sorted order: links named "a" and "b" give "a, b".
    if (s.name) names += (names.empty() ? "" : ", ") + *s.name;
    out.active_tunnels.insert(out.active_tunnels.end(), s.active_tunnels.begin(),
                              s.active_tunnels.end());
    // Compares optional strings: any text beats none, and two RFC 3339 texts compare by time only
    // when written in the same layout and offset.
    if (s.last_heartbeat > out.last_heartbeat) out.last_heartbeat = s.last_heartbeat;
    // Not a problem that a link's offline state already says: it would hide another link's
    // problem, which the window names.
    if (!out.problem && s.problem && !files::offline_says(*s.problem)) out.problem = s.problem;
  }
  if (!names.empty()) out.name = std::move(names);
  out.portal = counted.front()->status.portal;
  // Agent id, mode, database and relay belong to one link; with several counted links they stay
  // empty.
  if (counted.size() == 1) {
    const StatusSnapshot& one = *counted.front();
    out.agent_id = one.status.agent_id;
    out.mode = one.status.mode;
    r.unknown_mode = one.unknown_mode;
    out.database_id = one.status.database_id;
    out.database_label = one.status.database_label;
    out.relay = one.status.relay;
  }
  out.version =
      overall.status.version.empty() ? counted.front()->status.version : overall.status.version;
  return r;
}

}  // namespace

StatusSnapshot default_snapshot() { return StatusSnapshot{}; }

StatusSnapshot parse_status(std::string_view text) {
  auto s = files::parse_status_text(text, files::Tolerance::Lenient);
  // A single text says nothing of the writer, so running is false and written_at is 0.
  return s ? snapshot_of(std::move(s->status), std::move(s->unknown_mode), false, std::nullopt)
           : default_snapshot();
}

bool held_down(const StatusSnapshot& s) {
  // A file saying Connected or Connecting while no agent runs is held down; any other state never
  // is.
  return !s.agent_running &&
         (s.status.state == LinkState::Connected || s.status.state == LinkState::Connecting);
}

bool compare_links(const StatusSnapshot& a, const StatusSnapshot& b) {
  // A missing name sorts as empty, before any named link.
  const std::string la = unicode_lower(text_of(a.status.name)),
                    lb = unicode_lower(text_of(b.status.name));
  if (la != lb) return la < lb;
  return text_of(a.status.agent_id) < text_of(b.status.agent_id);
}

Statuses read_statuses(const std::filesystem::path& state_dir, uint64_t now) {
  const files::StatusFiles read =
      files::read_status_files(state_dir, files::Tolerance::Lenient, now);
  Statuses out;
  out.state_dir_read_only = read.state_dir_read_only;
  out.state_dir_full = read.state_dir_full;
  StatusSnapshot overall = read.overall.was_read()
                               ? snapshot_of(read.overall.status, read.overall.unknown_mode,
                                             read.writer_alive(), read.overall.written_at)
                               : default_snapshot();
  overall.agent_running = read.writer_alive();
  // A missing overall file means the agent never enrolled here, so the state becomes NotEnrolled
  // rather than the default Offline.
  if (read.overall.read == files::StatusFile::Read::Missing) {
    overall.status.state = LinkState::NotEnrolled;
  }
  out.links = links_of(read);
  // With no links the overall snapshot is the summary as read, without the stale check below.
  if (out.links.empty()) {
    out.summary = std::move(overall);
    return out;
  }
  out.summary = summary(overall, out.links);
  // The agent that sums the links up writes no more: all the window shows is old.
  if (read.overall.stale) out.summary.status.problem = files::Problem::StatusStale;
  out.summary.agent_running = read.writer_alive();
  for (const StatusSnapshot& l : out.links) {
    // The summary takes the largest written_at of the links and the overall file, so a 0 (not
    // told) loses to any file that has a time.
    out.summary.written_at = std::max(out.summary.written_at, l.written_at);
  }
  out.summary.written_at = std::max(out.summary.written_at, overall.written_at);
  return out;
}

StatusSnapshot read_status(const std::filesystem::path& state_dir, uint64_t now) {
  return read_statuses(state_dir, now).summary;
}

std::string time_of_day(std::string_view text) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  int64_t offset = 0;
  // tm_gmtoff holds the present offset; when localtime_r fails the offset stays 0 and times show
  // as UTC.
  if (localtime_r(&now, &local) != nullptr) offset = local.tm_gmtoff;
  return time_of_day(text, offset);
}

std::string time_of_day(std::string_view text, int64_t utc_offset_seconds) {
  if (auto t = parse_rfc3339_strict(text)) {
    int64_t local = static_cast<int64_t>(*t) + utc_offset_seconds;
    // The double modulo keeps the remainder in 0 to 86399 for a local moment before 1970: local
    // -60 gives 86340, shown as 23:59.
    int64_t day_seconds = ((local % 86400) + 86400) % 86400;
    char buf[8];
    std::snprintf(buf, sizeof buf, "%02d:%02d", static_cast<int>(day_seconds / 3600),
                  static_cast<int>(day_seconds % 3600 / 60));
    return buf;
  }
  size_t t_at = text.find('T');
  if (t_at != std::string_view::npos) {
    std::string_view rest = text.substr(t_at + 1);
    // Only the colon at the third byte is checked, not the digits around it; a text with no such
    // time after its first "T" comes back whole.
    if (rest.size() >= 5 && rest[2] == ':') return std::string(rest.substr(0, 5));
  }
  return std::string(text);
}

}  // namespace zodazador::model
