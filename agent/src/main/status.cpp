// `status`: what the agent last wrote about itself, as aligned text or as one JSON document.

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <ostream>

#include "agent/src/main/commands.hpp"
#include "agent/src/main/link_texts.hpp"
#include "agent/src/portal/client.hpp"
#include "base/src/log_text.hpp"

namespace zodazador::main {
namespace {

template <class T>
nlohmann::json or_null(const std::optional<T>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

void print_text(std::ostream& out, const files::Status& s, bool listed, size_t folders,
                const std::vector<files::Status>& links) {
  // Every text below is read from a status file, and names and labels in it are the portal's.
  auto shown = [](std::string_view text) { return log::terminal_text(text); };
  out << "State:          " << shown(s.state) << "\n";
  if (listed) {
    if (auto hint = not_linked_hint(folders)) out << *hint << "\n";
  }
  if (s.name) out << "Name:           " << shown(*s.name) << "\n";
  if (s.mode) out << "Mode:           " << shown(*s.mode) << "\n";
  if (s.agent_id) out << "Agent id:       " << shown(*s.agent_id) << "\n";
  out << "Portal:         " << shown(s.portal.empty() ? portal::kDefaultPortalUrl : s.portal)
      << "\n";
  out << "Last heartbeat: " << shown(s.last_heartbeat.value_or("never")) << "\n";
  out << "Version:        " << shown(s.version) << "\n";
  if (s.problem) out << "Problem:        " << shown(*s.problem) << "\n";
  out << "Active tunnels: " << s.active_tunnels.size() << "\n";
  for (const files::ActiveTunnel& t : s.active_tunnels) {
    out << "  " << shown(t.user) << " -> " << shown(t.target) << " since " << shown(t.since)
        << "\n";
  }
  for (const files::Status& l : links) {
    out << "\n";
    out << "Link:           " << shown(l.name.value_or("?")) << " (database "
        << (l.database_id ? std::to_string(*l.database_id) : std::string("?")) << ")\n";
    out << "  State:        " << shown(l.state) << "\n";
    out << "  Mode:         " << shown(l.mode.value_or("?")) << "\n";
    out << "  Agent id:     " << shown(l.agent_id.value_or("?")) << "\n";
    out << "  Relay:        " << shown(l.relay.value_or("none connected")) << "\n";
    out << "  Heartbeat:    " << shown(l.last_heartbeat.value_or("never")) << "\n";
    if (l.problem) out << "  Problem:      " << shown(*l.problem) << "\n";
    out << "  Connections:  " << l.active_tunnels.size() << "\n";
  }
}

}  // namespace

std::optional<files::Status> next_link_status(const std::vector<files::BindingPaths>& folders,
                                              size_t& next) {
  while (next < folders.size()) {
    auto s = files::read_status(folders[next++].dir);
    if (s && *s) return std::move(**s);
  }
  return std::nullopt;
}

nlohmann::json status_to_value(const files::Status& s) {
  nlohmann::json tunnels = nlohmann::json::array();
  for (const files::ActiveTunnel& t : s.active_tunnels) {
    tunnels.push_back({{"user", t.user}, {"target", t.target}, {"since", t.since}});
  }
  return {{"state", s.state},
          {"agent_id", or_null(s.agent_id)},
          {"name", or_null(s.name)},
          {"mode", or_null(s.mode)},
          {"portal", s.portal},
          {"last_heartbeat", or_null(s.last_heartbeat)},
          {"version", s.version},
          {"active_tunnels", std::move(tunnels)},
          {"database_id", or_null(s.database_id)},
          {"database_label", or_null(s.database_label)},
          {"relay", or_null(s.relay)},
          {"problem", or_null(s.problem)}};
}

Result<void> status_command(const StatusArgs& args, Context& ctx) {
  std::ostream& out = *ctx.console.out;
  files::BindingPaths state = files::state_dir();
  auto folders = files::list_binding_dirs(state);
  std::vector<files::Status> links;
  if (folders) {
    size_t next = 0;
    while (auto s = next_link_status(*folders, next)) links.push_back(std::move(*s));
  }

  ZZ_TRY(std::optional<files::Status> overall, files::read_status(state.dir));
  if (!overall) {
    if (args.json) {
      out << "{\"state\":\"not-enrolled\"}\n";
      return {};
    }
    out << "State: not-enrolled (no status file yet; the service has not run)\n";
    if (folders) {
      if (auto hint = not_linked_hint(folders->size())) out << *hint << "\n";
    }
    return {};
  }

  if (args.json) {
    nlohmann::json doc = status_to_value(*overall);
    nlohmann::json list = nlohmann::json::array();
    for (const files::Status& l : links) list.push_back(status_to_value(l));
    doc["links"] = std::move(list);
    out << doc.dump(2) << "\n";
    return {};
  }
  print_text(out, *overall, folders.has_value(), folders ? folders->size() : 0, links);
  return {};
}

}  // namespace zodazador::main
