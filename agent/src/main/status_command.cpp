// `status`: what the agent last wrote about itself, as aligned text or as one JSON document, and
// whether the agent that wrote it still runs.

#include <fmt/format.h>

#include <ctime>
#include <nlohmann/json.hpp>
#include <ostream>

#include "agent/src/files/status_files.hpp"
#include "agent/src/main/commands.hpp"
#include "agent/src/main/link_texts.hpp"
#include "agent/src/portal/client.hpp"
#include "agent/src/run/overall_status.hpp"
#include "base/src/log_text.hpp"
#include "base/src/sorted.hpp"
#include "base/src/time.hpp"

namespace zodazador::main {
namespace {

namespace ps = platform::service;

// A status as it stands now. Once its writer has gone, nothing it listed is connected: what it
// says is only the state last written. A link that the service has not written about yet is
// waiting for it. Offline while the service runs, not switched offline and with no problem
// named, means its heartbeats do not get through, and it keeps trying. A link whose status file
// cannot be read keeps why.
struct Shown {
  files::Status status;
  bool writer_gone = false;
  std::optional<uint64_t> written_at;
  bool waiting = false;
  bool retrying = false;
  std::optional<std::string> unread = std::nullopt;
  // A problem word none of ours (another version's), shown as it was written.
  std::string unknown_problem = {};
  // A folder of one's own is served by a `run` alone, never by the service: what serves it, as
  // "`ZODAZADOR_STATE_DIR=… zodazador run`"; empty for the machine's.
  std::string own_runner = {};
};

// What a link nobody has written about yet waits for.
std::string waiting_text(std::string_view own_runner) {
  if (own_runner.empty()) return "linked; waiting for the service (no status written yet)";
  return fmt::format(
      "linked; not served (no status written yet): no service serves this folder "
      "of your own, `{}` in a terminal does",
      own_runner);
}

Shown shown_now(files::Status s, const files::StatusFiles& read, std::optional<uint64_t> written_at,
                std::string unknown_problem) {
  Shown out{std::move(s), !read.writer_alive(), written_at};
  if (!out.status.problem) out.unknown_problem = std::move(unknown_problem);
  if (out.writer_gone) {
    out.status.active_tunnels.clear();
    out.status.relay.reset();
  }
  out.retrying = read.writer_alive() && !read.switched_offline && out.unknown_problem.empty() &&
                 out.status.state == files::LinkState::Offline &&
                 (!out.status.problem || files::offline_says(*out.status.problem));
  return out;
}

// Why a served link is offline while its agent keeps trying.
std::string_view retry_cause(std::optional<files::Problem> problem) {
  if (problem == files::Problem::PortalError) return "the portal answers with an error right now";
  if (problem == files::Problem::PortalSlow) {
    return "the portal answers too slowly right now (not within the heartbeat's time limit)";
  }
  return "the service cannot reach the portal right now";
}

bool stale(const Shown& s) { return s.status.problem == files::Problem::StatusStale; }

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
  if (s.waiting && s.writer_gone) return waiting_text(s.own_runner);
  if (s.retrying)
    return fmt::format("{} ({}; it keeps trying)", state, retry_cause(s.status.problem));
  if (!s.writer_gone) {
    if (stale(s) && s.written_at) {
      return fmt::format("{} (as written at {}; not rewritten since)", state,
                         local_minute(*s.written_at));
    }
    return state;
  }
  if (s.unread) return "not running; the state it last wrote cannot be read";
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

// Where the files lie, whether that file system takes writes now, and what writes them.
struct StateDirFacts {
  std::filesystem::path dir;
  bool read_only = false;
  bool full = false;
  // For a folder of one's own, the `run` that serves it (as Shown::own_runner); empty for the
  // machine's, which the service serves.
  std::string own_runner = {};

  // What writes the files, in a sentence.
  std::string writer() const {
    return own_runner.empty() ? "the service" : "the `run` that serves it";
  }
  // How to start that writer afresh.
  std::string restart() const {
    if (own_runner.empty()) return "restart the service";
    return fmt::format("end that `run` (Ctrl+C in its terminal) and start it again: `{}`",
                       own_runner);
  }
};

// Why a running agent's files are old, and what to do.
std::string stale_cause(const Shown& s, const StateDirFacts& dir) {
  const std::string since =
      s.written_at ? fmt::format(" since {}", local_minute(*s.written_at)) : std::string();
  const std::string folder = dir.dir.string();
  const std::string who = dir.writer();
  if (dir.read_only) {
    return fmt::format(
        "not rewritten{0}: the state directory {1} is on a file system mounted read-only, so {2} "
        "cannot write it and what is shown here is old; make it writable again, and {2} writes "
        "within seconds",
        since, folder, who);
  }
  if (dir.full) {
    return fmt::format(
        "not rewritten{0}: the file system of the state directory {1} is full, so {2} cannot "
        "write it and what is shown here is old; free space there, and {2} writes within seconds",
        since, folder, who);
  }
  return fmt::format(
      "not rewritten{}: {} does not answer, or cannot write the state directory {}, so what is "
      "shown here is old and nobody may reach this computer; {}",
      since, who, folder, dir.restart());
}

// The problem row's value: the problem's word, and for a link that is not served or not told,
// what stands in its way and what to do (`agent_id`: the link's own row; `self`: the command that
// runs this program on this state directory). A word none of ours is shown as it was written.
std::string problem_text(const Shown& s, const std::optional<std::string>& agent_id,
                         std::string_view self, const StateDirFacts& dir) {
  using files::Problem;
  if (!s.status.problem) return s.unknown_problem;
  const std::string word(files::problem_text(*s.status.problem));
  switch (*s.status.problem) {
    case Problem::NotInDatabase:
    case Problem::AllowUnreadable:
    // The state row says what it is.
    case Problem::PortalError:
    case Problem::PortalSlow:
      break;
    case Problem::StatusStale:
      return word + " (" + stale_cause(s, dir) + ")";
    case Problem::ClockSkew:
      return word +
             " (this computer's clock is far from the portal's, so every device's pass is "
             "refused as expired or not yet valid; set the clock right, for instance by network "
             "time: `timedatectl set-ntp true`)";
    case Problem::RelayUnreachable:
      return word +
             " (the portal answers, but no relay has been connected for a while, so devices that "
             "reach this computer through the relay cannot; let this computer reach the relay's "
             "address and port (a firewall or proxy may hold it back); the service keeps trying)";
    case Problem::BindingUnreadable:
      return word + (agent_id
                         ? fmt::format(" (the service cannot read this link's agent.key or "
                                       "state.json, so it does not serve it; remove it with `{} "
                                       "unlink {}` and enrol this computer again)",
                                       self, *agent_id)
                         : " (the service cannot read a link's agent.key or state.json, so it "
                           "does not serve it; see the link below)");
    case Problem::StatusUnreadable: {
      const std::string why = s.unread ? *s.unread + "; " : std::string();
      return word + (agent_id ? fmt::format(" ({}{} writes it anew every few seconds while it "
                                            "serves the link; if this stays, {})",
                                            why, dir.writer(), dir.restart())
                              : " (a link's status.json cannot be read; see the link below)");
    }
  }
  return word;
}

nlohmann::json shown_to_value(const Shown& s) {
  nlohmann::json v = files::status_json(s.status, files::Members::Every);
  if (!s.unknown_problem.empty()) v["problem"] = s.unknown_problem;
  if (s.waiting && s.writer_gone) {
    v["state"] = "waiting-for-service";
  } else if (stale(s)) {
    v["written_at"] = s.written_at ? nlohmann::json(supervisor::utc_text(*s.written_at))
                                   : nlohmann::json(nullptr);
  } else if (s.writer_gone) {
    v["state"] = "not-running";
    v["last_state"] =
        s.unread ? nlohmann::json(nullptr) : nlohmann::json(files::link_state_text(s.status.state));
    v["written_at"] = s.written_at ? nlohmann::json(supervisor::utc_text(*s.written_at))
                                   : nlohmann::json(nullptr);
  }
  return v;
}

void print_text(std::ostream& out, const Shown& overall, const std::optional<ServiceWord>& service,
                bool listed, size_t folders, const std::vector<Shown>& links, std::string_view self,
                std::string_view moved_aside, const StateDirFacts& dir) {
  auto shown = [](std::string_view text) { return log::terminal_text(text); };
  const files::Status& s = overall.status;
  out << "State:          " << state_text(overall) << "\n";
  print_service(out, service);
  if (listed) {
    if (auto hint = not_linked_hint(folders)) out << *hint << "\n";
  }
  out << moved_aside;
  if (s.name) out << "Name:           " << shown(*s.name) << "\n";
  if (s.mode) out << "Mode:           " << files::mode_text(*s.mode) << "\n";
  if (s.agent_id) out << "Agent id:       " << shown(*s.agent_id) << "\n";
  out << "Portal:         " << shown(s.portal.empty() ? portal::kDefaultPortalUrl : s.portal)
      << "\n";
  out << "Last heartbeat: " << shown(s.last_heartbeat.value_or("never")) << "\n";
  out << "Version:        " << shown(s.version) << "\n";
  if (s.problem || !overall.unknown_problem.empty())
    out << "Problem:        " << shown(problem_text(overall, std::nullopt, self, dir)) << "\n";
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
    out << "  State:        " << shown(state_text(link)) << "\n";
    out << "  Mode:         " << files::mode_text(l.mode).value_or("?") << "\n";
    out << "  Agent id:     " << shown(l.agent_id.value_or("?")) << "\n";
    out << "  Relay:        " << shown(l.relay.value_or("none connected")) << "\n";
    out << "  Heartbeat:    " << shown(l.last_heartbeat.value_or("never")) << "\n";
    if (l.problem || !link.unknown_problem.empty())
      out << "  Problem:      " << shown(problem_text(link, l.agent_id, self, dir)) << "\n";
    out << "  Connections:  " << l.active_tunnels.size() << "\n";
  }
}

// The links summed up by the agent's own rule for its overall file, so that the first lines agree
// with them; that file lags them by up to a pass of the run loop. A revoked link is served no
// more and counts only when every link is revoked: then the computer is what they are.
files::Status sum_up(const std::vector<Shown>& links, bool switched_offline) {
  std::vector<files::Status> served, revoked;
  for (const Shown& l : links) {
    files::Status as_counted = l.status;
    // A link whose status cannot be read is listed offline, as nothing it says can be told; its
    // supervisor runs all the same, and the agent counts it as on its way.
    if (l.unread) as_counted.state = files::LinkState::Connecting;
    (as_counted.state == files::LinkState::Revoked ? revoked : served)
        .push_back(std::move(as_counted));
  }
  std::vector<files::Status>& counted = served.empty() ? revoked : served;
  const size_t n = counted.size();
  return run::condense(stable_sorted(std::move(counted), run::by_agent_id), n, switched_offline);
}

}  // namespace

Result<void> status_command(const StatusArgs& args, Context& ctx) {
  std::ostream& out = *ctx.console.out;
  files::BindingPaths state = files::state_dir();
  const std::string moved_aside = args.json ? std::string() : moved_aside_lines(ctx, state);
  // The files stay what the agent last wrote; whether that agent still runs is told apart.
  const files::StatusFiles read =
      files::read_status_files(state.dir, files::Tolerance::Strict, ctx.clock->unix_now());
  const std::optional<files::RunningAgent>& writer = read.writer;
  // Each link as the one reading shows it: as its agent last wrote it, connecting while it has
  // written nothing, and with its problem when its files cannot be read.
  const bool machine = is_machine_state_dir(ctx, state);
  const std::string own_runner =
      machine ? std::string()
              : fmt::format("ZODAZADOR_STATE_DIR={} {} run", command_word(state.dir),
                            self_command_of(ctx.program));
  std::vector<Shown> links;
  for (const files::LinkFiles& link : read.links) {
    if (!link.shown) continue;
    links.push_back(
        shown_now(*link.shown, read, link.status.written_at, link.status.unknown_problem));
    links.back().waiting = link.waiting;
    links.back().own_runner = own_runner;
    // Why its status cannot be read: the system's reason, not the JSON reader's.
    if (link.status.read == files::StatusFile::Read::Malformed) {
      links.back().unread = "its status.json is malformed";
    } else if (link.status.fault) {
      links.back().unread = link.status.fault->to_string();
    }
  }
  const bool linked = !links.empty();
  // Where the service would be the writer, what its manager says of it explains a writer that
  // is gone, or another agent writing in its place.
  std::optional<ServiceWord> service;
  if ((!writer || writer->role != files::AgentRole::Service) && machine) {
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
    out << "State:          " << log::terminal_text(waiting_text(own_runner)) << "\n";
    print_service(out, service);
    out << moved_aside;
    return {};
  }
  if (!read.overall.was_read()) {
    // No link and nothing written yet: whether the service was ever installed, runs or keeps
    // failing is its manager's to say, not this folder's, and the text's alone.
    if (args.json) {
      out << nlohmann::json{{"state", "not-enrolled"}}.dump() << "\n";
      return {};
    }
    // Whatever serves the folder writes its status at once, so one that runs now is about to.
    const bool never_ran = !read.writer_alive() &&
                           (!service || service->json != ps::state_text(ps::ServiceState::Running));
    out << "State:          not-enrolled"
        << (!never_ran ? ""
            : machine  ? " (no status file yet; the service has not run)"
                       : " (no status file yet; no `run` has served this folder)")
        << "\n";
    print_service(out, service);
    if (read.links_listed) {
      if (auto hint = not_linked_hint(0)) out << *hint << "\n";
    }
    out << moved_aside;
    return {};
  }

  files::Status overall = read.overall.status;
  if (linked) {
    files::Status summed = sum_up(links, read.switched_offline);
    // What the service wrote of itself stays its own: the version it runs.
    summed.version = std::move(overall.version);
    // The service that sums them up writes no more: every line it shows is old.
    if (read.overall.stale) summed.problem = files::Problem::StatusStale;
    overall = std::move(summed);
  }
  // A link its supervisor no longer rewrites while the run loop still writes the overall file:
  // the first lines tell since when that link is old.
  std::optional<uint64_t> written_at = read.overall.written_at;
  if (!written_at && overall.problem == files::Problem::StatusStale) {
    for (const Shown& l : links) {
      if (stale(l) && l.written_at) written_at = std::max(written_at.value_or(0), *l.written_at);
    }
  }
  // A word none of ours counts after every problem of ours, as it would be shown.
  std::string unknown_problem = read.overall.unknown_problem;
  if (linked) {
    unknown_problem.clear();
    for (const Shown& l : links) {
      if (!l.unknown_problem.empty() && l.status.state != files::LinkState::Revoked) {
        unknown_problem = l.unknown_problem;
        break;
      }
    }
  }
  const Shown now = shown_now(std::move(overall), read, written_at, std::move(unknown_problem));
  if (args.json) {
    nlohmann::json doc = shown_to_value(now);
    add_service(doc, service);
    nlohmann::json list = nlohmann::json::array();
    for (const Shown& l : links) list.push_back(shown_to_value(l));
    doc["links"] = std::move(list);
    out << doc.dump(2) << "\n";
    return {};
  }
  // A folder of one's own is named to the command, or it would act on the machine's.
  const std::string self =
      is_machine_state_dir(ctx, state)
          ? self_command()
          : fmt::format("ZODAZADOR_STATE_DIR={} {}", command_word(state.dir), self_command());
  const StateDirFacts dir{state.dir, read.state_dir_read_only, read.state_dir_full, own_runner};
  print_text(out, now, service, read.links_listed, read.links.size(), links, self, moved_aside,
             dir);
  return {};
}

}  // namespace zodazador::main
