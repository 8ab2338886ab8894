/*
 * Reads and writes the text of `status.json`. parse_status_text turns a file's text into a Status,
 * under the strict reading the agent and command line use or the lenient one the window uses, and
 * keeps any mode or problem word it does not know. status_json builds the object back in file
 * order, format_status indents it, and write_status replaces the file whole once its folder
 * exists. read_status joins the file read to the strict reading and gives none when there is no
 * file.
 */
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

// A present optional becomes its value, an empty one JSON null, so the member is still written
// when it has no value.
template <class T>
nlohmann::ordered_json or_null(const std::optional<T>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

}  // namespace

std::filesystem::path status_path(const std::filesystem::path& folder) {
  return folder / "status.json";
}

namespace {

// A member the strict reading requires and the lenient one takes as empty when missing or null.
Result<std::string> required_text(const json::Object& o, std::string_view key, Tolerance t) {
  if (t == Tolerance::Strict) return o.text(key);
  // Under the lenient reading, a missing or null member becomes the empty string instead of
  // failing the whole read.
  ZZ_TRY(std::optional<std::string> v, o.opt_text(key));
  return v.value_or(std::string());
}

std::string_view without_bom(std::string_view text) {
  while (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  return text;
}

}  // namespace

Result<StatusText> parse_status_text(std::string_view text, Tolerance t) {
  ZZ_TRY(json::Object o, json::parse_object(t == Tolerance::Lenient ? without_bom(text) : text));
  StatusText out;
  Status& s = out.status;
  ZZ_TRY(std::string state, required_text(o, "state", t));
  // A state word that is not known reads as Offline under either tolerance instead of failing, so
  // a newer writer's word still gives a readable status.
  s.state = parse_link_state(state).value_or(LinkState::Offline);
  ZZ_TRY(s.agent_id, o.opt_text("agent_id"));
  ZZ_TRY(s.name, o.opt_text("name"));
  ZZ_TRY(std::optional<std::string> mode, o.opt_text("mode"));
  if (mode) {
    s.mode = parse_mode(*mode);
    // A word that is not a mode leaves `mode` empty and keeps the word as it stands; a missing
    // member leaves both empty.
    if (!s.mode) out.unknown_mode = std::move(*mode);
  }
  ZZ_TRY(s.portal, required_text(o, "portal", t));
  ZZ_TRY(s.last_heartbeat, o.opt_text("last_heartbeat"));
  ZZ_TRY(s.version, required_text(o, "version", t));
  std::optional<json::Array> tunnels;
  if (t == Tolerance::Strict) {
    ZZ_TRY(tunnels, o.array("active_tunnels"));
  } else {
    // When the lenient reading finds no array, `tunnels` stays empty and the loop below adds no
    // tunnel.
    ZZ_TRY(tunnels, o.opt_array("active_tunnels"));
  }
  for (size_t i = 0; tunnels && i < tunnels->size(); ++i) {
    ZZ_TRY(json::Object e, tunnels->object(i));
    ActiveTunnel a;
    // Each name is paired with a pointer to its field so that one loop reads all three; under the
    // lenient reading an absent member leaves its field empty, e.g. {"user":"a"} gives empty
    // target and since.
    for (auto [key, field] : {std::pair{"user", &a.user}, std::pair{"target", &a.target},
                              std::pair{"since", &a.since}}) {
      // Even the lenient reading takes a member that is there only as a text.
      if (t == Tolerance::Strict || e.raw(key) != nullptr) {
        ZZ_TRY(*field, e.text(key));
      }
    }
    s.active_tunnels.push_back(std::move(a));
  }
  ZZ_TRY(s.database_id, o.opt_integer<uint64_t>("database_id"));
  ZZ_TRY(s.database_label, o.opt_text("database_label"));
  ZZ_TRY(s.relay, o.opt_text("relay"));
  ZZ_TRY(std::optional<std::string> problem, o.opt_text("problem"));
  if (problem) {
    s.problem = parse_problem(*problem);
    if (!s.problem) out.unknown_problem = std::move(*problem);
  }
  return out;
}

Result<Status> parse_status(std::string_view text) {
  ZZ_TRY(StatusText read, parse_status_text(text, Tolerance::Strict));
  // The unknown mode and problem words are dropped here; only parse_status_text's callers see
  // them.
  return std::move(read.status);
}

void describe_binding(Status& s, const State& binding) {
  s.agent_id = binding.agent_id;
  s.name = binding.name;
  s.mode = binding.mode;
  s.database_id = binding.database_id;
  s.database_label = binding.database_label;
}

nlohmann::ordered_json status_json(const Status& s, Members members) {
  nlohmann::ordered_json j;
  j["state"] = link_state_text(s.state);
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
  // The file writes `problem` only when there is one; Members::Every always writes it, as null
  // when there is none.
  if (s.problem || members == Members::Every) {
    j["problem"] = s.problem ? nlohmann::ordered_json(problem_text(*s.problem))
                             : nlohmann::ordered_json(nullptr);
  }
  return j;
}

std::string format_status(const Status& s) {
  // The replace handler swaps invalid UTF-8 in a text for the replacement character, so the dump
  // does not throw on it.
  return status_json(s).dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Result<std::optional<Status>> read_status(const std::filesystem::path& folder) {
  ZZ_TRY_CTX(std::optional<std::string> text, read_text_file(status_path(folder)),
             "read status.json");
  // A missing file is not an error; only an unreadable file or one that fails the strict reading
  // is.
  if (!text) return std::nullopt;
  ZZ_TRY_CTX(Status s, parse_status(*text), "status.json is malformed");
  return s;
}

Result<void> write_status(const std::filesystem::path& folder, const Status& status) {
  // The folder comes first so that a missing one is made with the state directory's grants before
  // the file goes in.
  ZZ_CHECK_CTX(ensure_dir(folder), fmt::format("create {}", folder.string()));
  return with_context(write_file(folder, "status.json", format_status(status), FileKind::Plain),
                      "write status.json");
}

}  // namespace zodazador::files
