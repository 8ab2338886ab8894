/*
 * Gathers what a reader shows for the agent and its links from the files alone. read_status_files
 * learns whether a writer is running and whether the offline marker is set, then reads the overall
 * `status.json` in the state directory and, through read_link, each binding folder's status and
 * state.json. read_file records whether a file was read, missing, unreadable or malformed, and,
 * only while a writer runs, whether it has gone unwritten longer than kStatusStaleAfterSeconds.
 * decide_shown then picks each link's shown Status, building one from state.json when the status
 * file gives none that can be used.
 */
#include "agent/src/files/status_files.hpp"

#include <system_error>

#include "agent/src/files/agent_lock.hpp"
#include "agent/src/files/atomic.hpp"
#include "agent/src/files/bindings.hpp"
#include "agent/src/files/markers.hpp"
#include "base/src/time.hpp"
#include "platform/src/fs/secure_fs.hpp"

namespace zodazador::files {
namespace {

// `writer_now`: the reader's clock while the writer runs, to tell a file it no longer rewrites.
StatusFile read_file(const std::filesystem::path& folder, Tolerance tolerance, bool tell_written_at,
                     std::optional<uint64_t> writer_now = std::nullopt) {
  StatusFile f;
  auto text = read_text_file(status_path(folder));
  if (!text) {
    f.read = StatusFile::Read::Unreadable;
    f.fault = std::move(text.error()).context("read status.json");
    return f;
  }
  // A file that does not exist is no failure: `f` keeps its defaults and no fault.
  if (!*text) return f;
  auto parsed = parse_status_text(**text, tolerance);
  if (!parsed) {
    f.read = StatusFile::Read::Malformed;
    f.fault = std::move(parsed.error()).context("status.json is malformed");
    return f;
  }
  f.read = StatusFile::Read::Read;
  f.status = std::move(parsed->status);
  f.unknown_mode = std::move(parsed->unknown_mode);
  f.unknown_problem = std::move(parsed->unknown_problem);
  // The write time is read only when the caller wants it shown or a writer's clock is given to
  // judge staleness.
  if (tell_written_at || writer_now) {
    std::error_code ec;
    const auto written = std::filesystem::last_write_time(status_path(folder), ec);
    if (!ec) {
      const uint64_t at = time::unix_seconds(written);
      // A clock set back since the write makes the file look new, never stale.
      f.stale = writer_now && *writer_now > at && *writer_now - at > kStatusStaleAfterSeconds;
      // A stale file keeps its write time even when it was not asked for, so the reader can say
      // since when.
      if (tell_written_at || f.stale) f.written_at = at;
    }
  }
  return f;
}

// A link the agent has written no status about, in its state and with its problem.
Status described(const LinkFiles& link, LinkState state, std::optional<Problem> problem) {
  Status s;
  s.state = state;
  // Without a readable state.json, the status has only its state, problem and the folder's agent
  // id; `portal` stays empty.
  if (link.state) {
    describe_binding(s, *link.state);
    s.portal = link.state->portal_url;
  }
  // The folder's name is set last, so it wins over the agent id that state.json gives.
  s.agent_id = link.agent_id;
  s.problem = problem;
  return s;
}

void decide_shown(LinkFiles& link, bool switched_offline) {
  switch (link.status.read) {
    case StatusFile::Read::Read:
      link.shown = link.status.status;
      // A status file without an agent id, or with an empty one, takes the folder's name.
      if (link.shown->agent_id.value_or("").empty()) link.shown->agent_id = link.agent_id;
      // A stale file is not flagged while the offline marker is present or when it shows a revoked
      // link.
      if (link.status.stale && !switched_offline && link.shown->state != LinkState::Revoked) {
        link.shown->problem = Problem::StatusStale;
      }
      return;
    case StatusFile::Read::Unreadable:
      link.shown = described(link, LinkState::Connecting, Problem::StatusUnreadable);
      return;
    case StatusFile::Read::Malformed:
      // What it says cannot be told: nothing in it counts as connected, or as on its way.
      link.shown = described(link, LinkState::Offline, Problem::StatusUnreadable);
      return;
    case StatusFile::Read::Missing:
      break;
  }
  // With no status file, a readable state.json shows the link as Connecting and waiting; an
  // unreadable one shows it Offline with BindingUnreadable; with neither, nothing is shown.
  if (link.state) {
    link.shown = described(link, LinkState::Connecting, std::nullopt);
    link.waiting = true;
  } else if (link.state_unreadable) {
    link.shown = described(link, LinkState::Offline, Problem::BindingUnreadable);
  }
}

}  // namespace

namespace {

LinkFiles read_link(const std::filesystem::path& folder, Tolerance tolerance, bool tell_written_at,
                    std::optional<uint64_t> writer_now, bool switched_offline) {
  LinkFiles link;
  link.agent_id = folder.filename().string();
  link.status = read_file(folder, tolerance, tell_written_at, writer_now);
  auto state = read_state(folder);
  if (state && *state) link.state = std::move(**state);
  // Only a failed read sets this; no state.json at all leaves `state` empty and this false.
  link.state_unreadable = !state;
  decide_shown(link, switched_offline);
  return link;
}

}  // namespace

LinkFiles read_link_files(const std::filesystem::path& folder, Tolerance tolerance,
                          bool tell_written_at) {
  // No writer clock is given, so this reading never marks the file stale, and the offline marker
  // is taken as absent.
  return read_link(folder, tolerance, tell_written_at, std::nullopt, false);
}

bool StatusFiles::any_stale() const {
  // Links count through their shown problem, which decide_shown sets from the file's stale flag.
  if (overall.stale) return true;
  for (const LinkFiles& link : links) {
    if (link.shown && link.shown->problem == Problem::StatusStale) return true;
  }
  return false;
}

StatusFiles read_status_files(const std::filesystem::path& state_dir, Tolerance tolerance,
                              uint64_t now) {
  StatusFiles out;
  out.writer = running_agent(state_dir);
  out.switched_offline = marker_present(state_dir, kOfflineMarker);
  // Staleness is judged only while a writer runs; with none, every file's write time is kept
  // instead, to show how old it is.
  const std::optional<uint64_t> writer_now =
      out.writer_alive() ? std::optional<uint64_t>(now) : std::nullopt;
  out.overall = read_file(state_dir, tolerance, !out.writer_alive(), writer_now);
  if (out.overall.stale) out.overall.status.problem = Problem::StatusStale;
  // A failed listing leaves `links` empty and `links_listed` false.
  auto folders = list_binding_dirs(BindingPaths{state_dir, state_dir, false});
  if (folders) {
    out.links_listed = true;
    for (const BindingPaths& folder : *folders) {
      out.links.push_back(
          read_link(folder.dir, tolerance, !out.writer_alive(), writer_now, out.switched_offline));
    }
  }
  // The volume is looked at only when something is stale, to tell whether a read-only or full file
  // system may be keeping the writer from rewriting.
  if (out.any_stale()) {
    const platform::fs::Volume volume = platform::fs::volume_of(state_dir);
    out.state_dir_read_only = volume.read_only;
    out.state_dir_full = volume.full;
  }
  return out;
}

}  // namespace zodazador::files
