// `status`: what the agent last wrote about itself, as aligned text or as one JSON document, and
// whether the agent that wrote it still runs.

#include <fmt/format.h>

#include <ctime>
#include <nlohmann/json.hpp>
#include <ostream>

#include "agent/src/files/agent_lock.hpp"
#include "agent/src/main/commands.hpp"
#include "agent/src/main/link_texts.hpp"
#include "agent/src/portal/client.hpp"
#include "base/src/log_text.hpp"
#include "base/src/time.hpp"

namespace zodazador::main {
namespace {

namespace ps = platform::service;

template <class T>
nlohmann::json or_null(const std::optional<T>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

// A status file as it stands now. Once its writer has gone, nothing it listed is connected: what
// it says is only the state last written.
struct Shown {
  files::Status status;
  bool writer_gone = false;
  std::optional<uint64_t> written_at;
};

Shown shown_now(files::Status s, bool writer_gone, const std::filesystem::path& folder) {
  Shown out{std::move(s), writer_gone, std::nullopt};
  if (writer_gone) {
    out.written_at = files::status_written_at(folder);
    out.status.active_tunnels.clear();
    out.status.relay.reset();
  }
  return out;
}

// "2026-01-31 10:02" in the computer's time zone.
std::string local_minute(uint64_t unix_seconds) {
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm local{};
  if (localtime_r(&t, &local) == nullptr) return supervisor::utc_text(unix_seconds);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &local);
  return text;
}

// The state row's value. Every text below is read from a status file, and names and labels in
// it are the portal's.
std::string state_text(const Shown& s) {
  const std::string state = log::terminal_text(s.status.state);
  if (!s.writer_gone) return state;
  if (!s.written_at) return "not running; last state written: " + state;
  return fmt::format("not running; last state written at {}: {}", local_minute(*s.written_at),
                     state);
}

// What the service manager says of the service, in the words of the text and of the JSON
// document, and why it does not serve the state directory when something shows why.
struct ServiceWord {
  std::string text;
  std::string json;
  std::optional<std::string> trouble;
};

ServiceWord service_word(Context& ctx) {
  auto status = ctx.manager().query(std::string(kServiceName));
  if (!status) {
    if (ps::code_of(status.error()) == ps::ServiceErrc::DoesNotExist) {
      return {"not installed", "not-installed", std::nullopt};
    }
    return {"unknown (" + log::terminal_text(status.error().to_string()) + ")", "unknown",
            std::nullopt};
  }
  ServiceWord word{"stopped", "stopped", std::nullopt};
  switch (status->state) {
    case ps::ServiceState::Running:
      word = {"running", "running", std::nullopt};
      break;
    case ps::ServiceState::Starting:
      word = {"starting", "starting", std::nullopt};
      break;
    case ps::ServiceState::Stopping:
      word = {"stopping", "stopping", std::nullopt};
      break;
    case ps::ServiceState::Stopped:
      break;
  }
  word.trouble = service_trouble(ctx.default_state.dir, *status);
  if (word.trouble) word.text += " (" + *word.trouble + ")";
  return word;
}

void add_service(nlohmann::json& doc, const std::optional<ServiceWord>& service) {
  if (!service) return;
  doc["service"] = service->json;
  if (service->trouble) doc["service_problem"] = *service->trouble;
}

void print_service(std::ostream& out, const std::optional<ServiceWord>& service) {
  if (service) out << "Service:        " << service->text << "\n";
}

nlohmann::json shown_to_value(const Shown& s) {
  nlohmann::json v = status_to_value(s.status);
  if (s.writer_gone) {
    v["state"] = "not-running";
    v["last_state"] = s.status.state;
    v["written_at"] = s.written_at ? nlohmann::json(supervisor::utc_text(*s.written_at))
                                   : nlohmann::json(nullptr);
  }
  return v;
}

void print_text(std::ostream& out, const Shown& overall, const std::optional<ServiceWord>& service,
                bool listed, size_t folders, const std::vector<Shown>& links) {
  auto shown = [](std::string_view text) { return log::terminal_text(text); };
  const files::Status& s = overall.status;
  out << "State:          " << state_text(overall) << "\n";
  print_service(out, service);
  if (listed) {
    if (auto hint = not_linked_hint(folders)) out << *hint << "\n";
  }
  if (s.name) out << "Name:           " << shown(*s.name) << "\n";
  if (s.mode) out << "Mode:           " << files::mode_text(*s.mode) << "\n";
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
  for (const Shown& link : links) {
    const files::Status& l = link.status;
    out << "\n";
    out << "Link:           " << shown(l.name.value_or("?")) << " (database "
        << (l.database_id ? std::to_string(*l.database_id) : std::string("?")) << ")\n";
    out << "  State:        " << state_text(link) << "\n";
    out << "  Mode:         " << files::mode_text(l.mode).value_or("?") << "\n";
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
          {"mode", or_null(files::mode_text(s.mode))},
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
  // The files stay what the agent last wrote; whether that agent still runs is told apart.
  const std::optional<files::RunningAgent> writer = files::running_agent(state.dir);
  const bool writer_gone = !writer;
  auto folders = files::list_binding_dirs(state);
  std::vector<Shown> links;
  if (folders) {
    size_t next = 0;
    while (auto s = next_link_status(*folders, next)) {
      links.push_back(shown_now(std::move(*s), writer_gone, (*folders)[next - 1].dir));
    }
  }
  const bool linked = folders && !folders->empty();
  // Where the service would be the writer, what its manager says of it explains a writer that
  // is gone, or another agent writing in its place.
  std::optional<ServiceWord> service;
  if ((!writer || writer->role != files::AgentRole::Service) &&
      state.dir == ctx.default_state.dir) {
    service = service_word(ctx);
  }

  ZZ_TRY(std::optional<files::Status> overall, files::read_status(state.dir));
  if (!overall && linked) {
    // Enrolled, and the agent has not written about it yet.
    if (args.json) {
      nlohmann::json doc = {{"state", "waiting-for-service"}};
      add_service(doc, service);
      out << doc.dump(2) << "\n";
      return {};
    }
    out << "State:          linked; waiting for the service (no status written yet)\n";
    print_service(out, service);
    return {};
  }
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

  const Shown now = shown_now(std::move(*overall), writer_gone, state.dir);
  if (args.json) {
    nlohmann::json doc = shown_to_value(now);
    add_service(doc, service);
    nlohmann::json list = nlohmann::json::array();
    for (const Shown& l : links) list.push_back(shown_to_value(l));
    doc["links"] = std::move(list);
    out << doc.dump(2) << "\n";
    return {};
  }
  print_text(out, now, service, folders.has_value(), folders ? folders->size() : 0, links);
  return {};
}

}  // namespace zodazador::main
