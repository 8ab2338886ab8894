#include "agent/src/files/status.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <system_error>

#include "agent/src/files/atomic.hpp"
#include "agent/src/files/state_dir.hpp"
#include "base/src/json.hpp"
#include "base/src/time.hpp"

namespace zodazador::files {
namespace {

template <class T>
nlohmann::ordered_json or_null(const std::optional<T>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

}  // namespace

std::filesystem::path status_path(const std::filesystem::path& folder) {
  return folder / "status.json";
}

Result<Status> parse_status(std::string_view text) {
  ZZ_TRY(json::Object o, json::parse_object(text));
  Status s;
  ZZ_TRY(s.state, o.text("state"));
  ZZ_TRY(s.agent_id, o.opt_text("agent_id"));
  ZZ_TRY(s.name, o.opt_text("name"));
  ZZ_TRY(std::optional<std::string> mode, o.opt_text("mode"));
  if (mode) s.mode = parse_mode(*mode);
  ZZ_TRY(s.portal, o.text("portal"));
  ZZ_TRY(s.last_heartbeat, o.opt_text("last_heartbeat"));
  ZZ_TRY(s.version, o.text("version"));
  ZZ_TRY(json::Array tunnels, o.array("active_tunnels"));
  for (size_t i = 0; i < tunnels.size(); ++i) {
    ZZ_TRY(json::Object t, tunnels.object(i));
    ActiveTunnel a;
    ZZ_TRY(a.user, t.text("user"));
    ZZ_TRY(a.target, t.text("target"));
    ZZ_TRY(a.since, t.text("since"));
    s.active_tunnels.push_back(std::move(a));
  }
  ZZ_TRY(s.database_id, o.opt_integer<uint64_t>("database_id"));
  ZZ_TRY(s.database_label, o.opt_text("database_label"));
  ZZ_TRY(s.relay, o.opt_text("relay"));
  ZZ_TRY(s.problem, o.opt_text("problem"));
  return s;
}

std::string format_status(const Status& s) {
  nlohmann::ordered_json j;
  j["state"] = s.state;
  j["agent_id"] = or_null(s.agent_id);
  j["name"] = or_null(s.name);
  j["mode"] = or_null(mode_text(s.mode));
  j["portal"] = s.portal;
  j["last_heartbeat"] = or_null(s.last_heartbeat);
  j["version"] = s.version;
  nlohmann::ordered_json tunnels = nlohmann::ordered_json::array();
  for (const ActiveTunnel& t : s.active_tunnels) {
    nlohmann::ordered_json e;
    e["user"] = t.user;
    e["target"] = t.target;
    e["since"] = t.since;
    tunnels.push_back(std::move(e));
  }
  j["active_tunnels"] = std::move(tunnels);
  j["database_id"] = or_null(s.database_id);
  j["database_label"] = or_null(s.database_label);
  j["relay"] = or_null(s.relay);
  if (s.problem) j["problem"] = *s.problem;
  return j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Result<std::optional<Status>> read_status(const std::filesystem::path& folder) {
  ZZ_TRY_CTX(std::optional<std::string> text, read_text_file(status_path(folder)),
             "read status.json");
  if (!text) return std::nullopt;
  ZZ_TRY_CTX(Status s, parse_status(*text), "status.json is malformed");
  return s;
}

std::optional<uint64_t> status_written_at(const std::filesystem::path& folder) {
  std::error_code ec;
  const auto written = std::filesystem::last_write_time(status_path(folder), ec);
  if (ec) return std::nullopt;
  return time::unix_seconds(written);
}

Result<void> write_status(const std::filesystem::path& folder, const Status& status) {
  ZZ_CHECK_CTX(ensure_dir(folder), fmt::format("create {}", folder.string()));
  return with_context(write_file(folder, "status.json", format_status(status), FileKind::Plain),
                      "write status.json");
}

}  // namespace zodazador::files
