#include "tray/src/core/model/snapshot.hpp"

#include <algorithm>
#include <ctime>
#include <fstream>
#include <system_error>

#include "agent/src/files/agent_lock.hpp"
#include "base/src/json.hpp"
#include "base/src/sorted.hpp"
#include "base/src/text.hpp"
#include "base/src/time.hpp"
#include "tray/src/core/model/moment.hpp"
#include "tray/src/core/model/unicode.hpp"

namespace zodazador::model {
namespace {

using Json = nlohmann::json;

Result<std::string> opt_text(const json::Object& o, std::string_view key) {
  ZZ_TRY(std::optional<std::string> v, o.opt_text(key));
  return v.value_or(std::string());
}

LinkState state_from_text(std::string_view t) {
  if (t == "connected") return LinkState::Connected;
  if (t == "connecting") return LinkState::Connecting;
  if (t == "not-enrolled") return LinkState::NotEnrolled;
  if (t == "revoked") return LinkState::Revoked;
  return LinkState::Offline;
}

Result<StatusSnapshot> read_snapshot(std::string_view text) {
  ZZ_TRY(json::Object o, json::parse_object(text));
  StatusSnapshot s;
  ZZ_TRY(std::string state, opt_text(o, "state"));
  s.state = state_from_text(state);
  ZZ_TRY(s.name, opt_text(o, "name"));
  ZZ_TRY(s.portal, opt_text(o, "portal"));
  ZZ_TRY(std::optional<json::Array> tunnels, o.opt_array("active_tunnels"));
  if (tunnels) {
    for (size_t i = 0; i < tunnels->size(); ++i) {
      ZZ_TRY(json::Object t, tunnels->object(i));
      Tunnel tunnel;
      // A key that is present must hold a string; null is a fault here.
      for (auto [key, field] :
           {std::pair{"user", &tunnel.user}, std::pair{"target", &tunnel.target},
            std::pair{"since", &tunnel.since}}) {
        if (t.raw(key) != nullptr) {
          ZZ_TRY(*field, t.text(key));
        }
      }
      s.active_tunnels.push_back(std::move(tunnel));
    }
  }
  ZZ_TRY(s.agent_id, opt_text(o, "agent_id"));
  ZZ_TRY(std::string mode, opt_text(o, "mode"));
  s.mode = files::parse_mode(mode);
  if (!s.mode) s.unknown_mode = std::move(mode);
  ZZ_TRY(s.last_heartbeat, opt_text(o, "last_heartbeat"));
  ZZ_TRY(s.version, opt_text(o, "version"));
  ZZ_TRY(s.database_id, o.opt_integer<uint64_t>("database_id"));
  ZZ_TRY(s.database_label, opt_text(o, "database_label"));
  ZZ_TRY(s.relay, opt_text(o, "relay"));
  ZZ_TRY(s.problem, opt_text(o, "problem"));
  return s;
}

enum class ReadOutcome { Read, Missing, Failed };

ReadOutcome read_text(const std::filesystem::path& path, std::string& out) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec) && !ec) return ReadOutcome::Missing;
  std::ifstream in(path, std::ios::binary);
  if (!in) return ReadOutcome::Failed;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (in.bad() || !utf8::is_valid(out)) return ReadOutcome::Failed;
  return ReadOutcome::Read;
}

std::string_view without_bom(std::string_view text) {
  while (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  return text;
}

bool is_agent_id(std::string_view name) {
  return name.size() == 64 && std::all_of(name.begin(), name.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

int rank(LinkState s) {
  switch (s) {
    case LinkState::Connected:
      return 3;
    case LinkState::Connecting:
      return 2;
    default:
      return 1;
  }
}

// Whether the writer of the file read from `folder` runs, and when it wrote the file once it has
// gone: a file that could not be read tells no state to have been written.
void with_writer(StatusSnapshot& s, const std::filesystem::path& folder, bool running,
                 bool read) {
  s.agent_running = running;
  if (running || !read) return;
  std::error_code ec;
  const auto written = std::filesystem::last_write_time(folder / "status.json", ec);
  if (ec) return;
  s.written_at = time::unix_seconds(written);
}

// A link whose agent has not written its status yet, as its state.json describes it; none
// without one. Each field is taken on its own: a value of a type it cannot show is left out.
std::optional<StatusSnapshot> waiting_link(const std::filesystem::path& dir,
                                           const std::string& agent_id) {
  std::string text;
  if (read_text(dir / "state.json", text) != ReadOutcome::Read) return std::nullopt;
  StatusSnapshot s;
  s.state = LinkState::Connecting;
  s.agent_id = agent_id;
  if (auto o = json::parse_object(without_bom(text))) {
    for (auto [key, field] :
         {std::pair{"name", &s.name}, std::pair{"database_label", &s.database_label},
          std::pair{"portal_url", &s.portal}}) {
      if (auto v = o->opt_text(key); v && *v) *field = std::move(**v);
    }
    // As the agent reads it: a mode text that is neither mode is served as self.
    if (auto v = o->opt_text("mode"); v && *v) {
      s.mode = files::parse_mode(**v).value_or(files::BindingMode::Self);
    }
    if (auto id = o->opt_integer<uint64_t>("database_id")) s.database_id = *id;
  }
  return s;
}

std::vector<StatusSnapshot> read_links(const std::filesystem::path& state_dir, bool running) {
  std::vector<StatusSnapshot> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(state_dir / "links", ec);
  if (ec) return out;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (!is_agent_id(name)) continue;
    // A link to a directory is not a binding folder.
    std::error_code st_ec;
    auto st = std::filesystem::symlink_status(it->path(), st_ec);
    if (st_ec || !std::filesystem::is_directory(st)) continue;
    std::string text;
    switch (read_text(it->path() / "status.json", text)) {
      case ReadOutcome::Failed:
        continue;
      case ReadOutcome::Missing:
        if (auto waiting = waiting_link(it->path(), name)) {
          waiting->agent_running = running;
          out.push_back(std::move(*waiting));
        }
        continue;
      case ReadOutcome::Read:
        break;
    }
    auto parsed = read_snapshot(without_bom(text));
    StatusSnapshot s = parsed ? std::move(*parsed) : default_snapshot();
    if (s.agent_id.empty()) s.agent_id = name;
    with_writer(s, it->path(), running, parsed.has_value());
    out.push_back(std::move(s));
  }
  return stable_sorted(std::move(out), compare_links);
}

// The summary of the links (at least one) and the overall file.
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
    if (rank(l->state) >= rank(r.state)) r.state = l->state;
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

std::string_view state_word(LinkState s) {
  static constexpr std::string_view kWords[] = {"connected", "connecting", "offline",
                                                "not-enrolled", "revoked"};
  return kWords[static_cast<size_t>(s)];
}

StatusSnapshot default_snapshot() { return StatusSnapshot{}; }

StatusSnapshot parse_status(std::string_view text) {
  auto s = read_snapshot(text);
  return s ? std::move(*s) : default_snapshot();
}

bool held_down(const StatusSnapshot& s) {
  return !s.agent_running && (s.state == LinkState::Connected || s.state == LinkState::Connecting);
}

std::vector<StatusSnapshot> read_links(const std::filesystem::path& state_dir) {
  return read_links(state_dir, files::running_agent(state_dir).has_value());
}

bool compare_links(const StatusSnapshot& a, const StatusSnapshot& b) {
  const std::string la = unicode_lower(a.name), lb = unicode_lower(b.name);
  if (la != lb) return la < lb;
  return a.agent_id < b.agent_id;
}

StatusSnapshot read_status(const std::filesystem::path& state_dir) {
  const bool running = files::running_agent(state_dir).has_value();
  StatusSnapshot overall;
  bool read = false;
  std::string text;
  switch (read_text(state_dir / "status.json", text)) {
    case ReadOutcome::Missing:
      overall.state = LinkState::NotEnrolled;
      break;
    case ReadOutcome::Failed:
      break;
    case ReadOutcome::Read:
      if (auto parsed = read_snapshot(without_bom(text))) {
        overall = std::move(*parsed);
        read = true;
      }
      break;
  }
  with_writer(overall, state_dir, running, read);
  std::vector<StatusSnapshot> links = read_links(state_dir, running);
  if (links.empty()) return overall;
  StatusSnapshot r = summary(overall, links);
  r.agent_running = running;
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
