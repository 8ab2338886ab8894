#include "agent/src/files/status_files.hpp"

#include <system_error>

#include "agent/src/files/agent_lock.hpp"
#include "agent/src/files/atomic.hpp"
#include "agent/src/files/bindings.hpp"
#include "agent/src/files/markers.hpp"
#include "base/src/time.hpp"

namespace zodazador::files {
namespace {

StatusFile read_file(const std::filesystem::path& folder, Tolerance tolerance, bool writer_alive) {
  StatusFile f;
  auto text = read_text_file(status_path(folder));
  if (!text) {
    f.read = StatusFile::Read::Unreadable;
    f.fault = std::move(text.error()).context("read status.json");
    return f;
  }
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
  if (!writer_alive) {
    std::error_code ec;
    const auto written = std::filesystem::last_write_time(status_path(folder), ec);
    if (!ec) f.written_at = time::unix_seconds(written);
  }
  return f;
}

}  // namespace

Status waiting_status(const State& binding) {
  Status s;
  s.state = LinkState::Connecting;
  describe_binding(s, binding);
  s.portal = binding.portal_url;
  return s;
}

StatusFiles read_status_files(const std::filesystem::path& state_dir, Tolerance tolerance) {
  StatusFiles out;
  out.writer = running_agent(state_dir);
  out.switched_offline = marker_present(state_dir, kOfflineMarker);
  out.overall = read_file(state_dir, tolerance, out.writer_alive());
  auto folders = list_binding_dirs(BindingPaths{state_dir, state_dir, false});
  if (!folders) return out;
  out.links_listed = true;
  for (const BindingPaths& folder : *folders) {
    LinkFiles link;
    link.agent_id = folder.dir.filename().string();
    link.status = read_file(folder.dir, tolerance, out.writer_alive());
    if (link.status.read == StatusFile::Read::Missing) {
      auto state = read_state(folder.dir);
      if (state && *state) link.waiting = std::move(**state);
    }
    out.links.push_back(std::move(link));
  }
  return out;
}

}  // namespace zodazador::files
