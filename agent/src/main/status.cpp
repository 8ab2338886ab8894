// `status`: what the agent last wrote about itself, as aligned text or as one JSON document, and
// whether the agent that wrote it still runs.

#include "agent/src/run/status.hpp"

#include <fmt/format.h>

#include <ctime>
#include <nlohmann/json.hpp>
#include <ostream>

#include "agent/src/files/status_files.hpp"
#include "agent/src/main/commands.hpp"
#include "agent/src/main/link_texts.hpp"
#include "agent/src/portal/client.hpp"
#include "base/src/log_text.hpp"
#include "base/src/sorted.hpp"
#include "base/src/time.hpp"

namespace zodazador::main {
namespace {

namespace ps = platform::service;

template <class T>
nlohmann::json or_null(const std::optional<T>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

// A status as it stands now. Once its writer has gone, nothing it listed is connected: what it
// says is only the state last written. A link that the service has not written about yet is
// waiting for it. Offline while the service runs, not switched offline and with no problem the
// portal named, means its heartbeats do not get through, and it keeps trying.
struct Shown {
  files::Status status;
  bool writer_gone = false;
  std::optional<uint64_t> written_at;
  bool waiting = false;
  bool retrying = false;
};

Shown shown_now(files::Status s, const files::StatusFiles& read,
                std::optional<uint64_t> written_at) {
  Shown out{std::move(s), !read.writer_alive(), written_at};
  if (out.writer_gone) {
    out.status.active_tunnels.clear();
    out.status.relay.reset();
  }
  out.retrying = read.writer_alive() && !read.switched_offline && !out.status.problem &&
                 out.status.state == files::LinkState::Offline;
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
  const std::string state(files::link_state_text(s.status.state));
  if (s.waiting && s.writer_gone) return "linked; waiting for the service (no status written yet)";
  if (s.retrying)
    return state + " (the service cannot reach the portal right now; it keeps trying)";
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
  auto trouble = service_trouble(ctx.default_state.dir, *status);
  // A service its manager keeps starting in vain runs now and then for a moment, to fail again:
  // it is still being started.
  const ps::ServiceState shown = trouble && status->state == ps::ServiceState::Running
                                     ? ps::ServiceState::Starting
                                     : status->state;
  const std::string state(ps::state_text(shown));
  ServiceWord word{state, state, std::move(trouble)};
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
  if (s.waiting && s.writer_gone) {
    v["state"] = "waiting-for-service";
  } else if (s.writer_gone) {
    v["state"] = "not-running";
    v["last_state"] = files::link_state_text(s.status.state);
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

nlohmann::json status_to_value(const files::Status& s) {
  nlohmann::json tunnels = nlohmann::json::array();
  for (const files::ActiveTunnel& t : s.active_tunnels) {
    tunnels.push_back({{"user", t.user}, {"target", t.target}, {"since", t.since}});
  }
  return {{"state", files::link_state_text(s.state)},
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
  if (!args.json) out << moved_aside_lines(ctx, state);
  // The files stay what the agent last wrote; whether that agent still runs is told apart.
  const files::StatusFiles read = files::read_status_files(state.dir, files::Tolerance::Strict);
  const std::optional<files::RunningAgent>& writer = read.writer;
  // The links as their agent last wrote them, a link it has not written about yet as connecting;
  // and the same links summed up by the agent's own rule for its overall file. That file lags
  // them by up to a pass of the run loop: read now, they are what the lines below show.
  std::vector<Shown> links;
  std::vector<files::Status> collected;
  for (const files::LinkFiles& link : read.links) {
    if (link.status.was_read()) {
      links.push_back(shown_now(link.status.status, read, link.status.written_at));
    } else if (link.waiting) {
      links.push_back(shown_now(files::waiting_status(*link.waiting), read, std::nullopt));
      links.back().waiting = true;
    } else {
      continue;
    }
    // A revoked link is served no more; the agent counts it out too.
    if (links.back().status.state != files::LinkState::Revoked) {
      collected.push_back(links.back().status);
    }
  }
  const bool linked = !read.links.empty();
  // Where the service would be the writer, what its manager says of it explains a writer that
  // is gone, or another agent writing in its place.
  std::optional<ServiceWord> service;
  if ((!writer || writer->role != files::AgentRole::Service) &&
      is_machine_state_dir(ctx, state)) {
    service = service_word(ctx);
  }

  if (read.overall.fault) return fail(*read.overall.fault);
  if (!read.overall.was_read() && linked) {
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
  if (!read.overall.was_read()) {
    if (args.json) {
      out << "{\"state\":\"not-enrolled\"}\n";
      return {};
    }
    out << "State: not-enrolled (no status file yet; the service has not run)\n";
    if (read.links_listed) {
      if (auto hint = not_linked_hint(0)) out << *hint << "\n";
    }
    return {};
  }

  files::Status overall = read.overall.status;
  if (linked) {
    const size_t served = collected.size();
    files::Status summed = run::condense(stable_sorted(std::move(collected), run::by_agent_id),
                                         served, read.switched_offline);
    // What the service wrote of itself stays its own: the version it runs.
    summed.version = std::move(overall.version);
    overall = std::move(summed);
  }
  const Shown now = shown_now(std::move(overall), read, read.overall.written_at);
  if (args.json) {
    nlohmann::json doc = shown_to_value(now);
    add_service(doc, service);
    nlohmann::json list = nlohmann::json::array();
    for (const Shown& l : links) list.push_back(shown_to_value(l));
    doc["links"] = std::move(list);
    out << doc.dump(2) << "\n";
    return {};
  }
  print_text(out, now, service, read.links_listed, read.links.size(), links);
  return {};
}

}  // namespace zodazador::main
