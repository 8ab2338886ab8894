#include "agent/src/main/unlink.hpp"

#include <fmt/format.h>

#include <ostream>

#include "agent/src/link_pipe/protocol.hpp"
#include "agent/src/main/link_texts.hpp"
#include "agent/src/portal/client.hpp"
#include "agent/src/portal/signed.hpp"
#include "base/src/log_text.hpp"
#include "base/src/text.hpp"

namespace zodazador::main {
namespace {

// Removed with its portal notice, or failed.
using Outcome = Result<RemovalOutcome>;

// What a refused read of the machine's state directory says; a folder of one's own is read with
// its owner's rights.
std::string_view root_only(const UnlinkContext& ctx) {
  return ctx.machine_state ? " (administrator / root only)" : "";
}

Result<std::vector<LinkDescription>> choose_links(const std::optional<std::string>& agent, bool all,
                                                  const UnlinkContext& ctx) {
  if (agent && !all) {
    if (!files::is_agent_id(*agent)) {
      return fail(
          fmt::format("not an agent id: {} (64 hexadecimal characters, as `{} status` shows it)",
                      *agent, ctx.self));
    }
    ZZ_TRY(files::BindingPaths paths, files::binding_paths(ctx.state, *agent));
    std::error_code ec;
    if (!std::filesystem::is_directory(paths.dir, ec)) {
      return fail(fmt::format("this computer has no link {}", *agent));
    }
    return std::vector<LinkDescription>{describe_link(paths.dir, *agent)};
  }
  auto folders = files::list_binding_dirs(ctx.state);
  if (!folders) {
    return fail(std::move(folders.error())
                    .context(fmt::format("read the links in {}{}", ctx.state.root.string(),
                                         root_only(ctx))));
  }
  return describe_links(*folders);
}

// A service that ended the conversation before its answer (killed, or stopped meanwhile): what
// can be known of the link is whether its folder is still here.
std::string unanswered(const LinkDescription& link, const UnlinkContext& ctx) {
  const std::string what =
      "the ZODAZador service ended the conversation before it answered (did it stop?)";
  auto paths = files::binding_paths(ctx.state, link.agent_id);
  std::error_code ec;
  if (!paths || std::filesystem::is_directory(paths->dir, ec)) {
    return fmt::format(
        "{}; the link is still on this computer: try again once the service runs (`{} status` "
        "shows it)",
        what, ctx.self);
  }
  return fmt::format(
      "{}; the link is off this computer, but whether the portal was told is not known: if it "
      "still lists the agent {}, remove it on the ZODAZador tab of the database {} in the portal",
      what, link_label(link), database_words(link));
}

Outcome remove_through_service(const LinkDescription& link, pid_t service, UnlinkContext& ctx) {
  auto connection = ctx.connect(service);
  Result<std::optional<std::string>> line = std::optional<std::string>();
  if (connection) {
    // The service refuses a caller it does not take with its line, where the system would have
    // refused the connect: the same refusal, met at the write or at the read.
    if (auto written = connection->write_request(link_pipe::remove_request(link.agent_id));
        !written) {
      // Refused, or gone: the service that closed before the request is the one killed or
      // stopped meanwhile.
      if (!system::access_denied(written.error())) return fail(unanswered(link, ctx));
      line = std::unexpected(std::move(written.error()));
    } else {
      line = connection->read_line(ctx.answer_limit);
    }
    if (!line && system::access_denied(line.error())) connection = std::unexpected(line.error());
  }
  if (!connection) {
    const Error& e = connection.error();
    if (system::missing(e)) {
      return fail("the ZODAZador service is not installed");
    }
    if (system::access_denied(e)) {
      // The service always takes root, so the refused caller is not root and the way through is
      // the same command as root.
      std::string as_root =
          fmt::format("run it as root instead: sudo {} unlink {}", ctx.self, link.agent_id);
      if (system::no_login_sessions(e)) {
        return fail(fmt::format(
            "the running ZODAZador service takes this only from root and from its own account "
            "here, since this computer keeps no login sessions (systemd-logind does not run); {}",
            as_root));
      }
      if (system::outside_session(e)) {
        return fail(fmt::format(
            "the running ZODAZador service takes this only from root and from people signed in "
            "at this computer, and this command runs in no login session of its own account (as "
            "under su or setpriv); {}, or from that account's own login",
            as_root));
      }
      return fail(fmt::format(
          "the running ZODAZador service does not take this from an SSH session; {}", as_root));
    }
    return fail(fmt::format("cannot reach the ZODAZador service: {}", e.to_string()));
  }
  if (!line) {
    if (line.error().find<system::NoAnswerInTime>()) {
      return fail("the ZODAZador service did not answer within 90 seconds");
    }
    return std::unexpected(std::move(line.error()));
  }
  auto parsed = *line ? link_pipe::ServiceLine::parse(**line)
                      : Result<link_pipe::ServiceLine>(fail("no line"));
  if (!parsed) return fail(unanswered(link, ctx));
  link_pipe::ServiceLine& answer = *parsed;
  if (answer.ok()) {
    auto portal = answer.text("portal");
    if (portal == "told") return RemovalOutcome::told();
    if (portal == "not_told") {
      return RemovalOutcome::failed(answer.text("portal_error").value_or("no answer"));
    }
    return RemovalOutcome::not_asked();
  }
  return fail(
      answer.text("message").value_or(answer.text("error").value_or("the service refused")));
}

Outcome remove_directly(const LinkDescription& link, bool service_missing, UnlinkContext& ctx) {
  if (ctx.machine_state && !ctx.is_elevated()) {
    return fail(fmt::format(
        "the ZODAZador service is {}, and removing a link without it needs administrator / root "
        "rights",
        service_missing ? "not installed" : "not running"));
  }
  ZZ_TRY(files::BindingPaths paths, files::binding_paths(ctx.state, link.agent_id));
  ZZ_TRY_CTX(std::optional<files::AgentKey> key, files::read_agent_key(paths.dir),
             fmt::format("read the key of {}{}", link.agent_id, root_only(ctx)));
  RemovalOutcome notice = RemovalOutcome::not_asked();
  if (key) {
    std::string_view url = text::trim(link.portal_url);
    auto sent = portal::send_unlink(url.empty() ? portal::kDefaultPortalUrl : url, key->seed,
                                    link.agent_id);
    notice = sent ? RemovalOutcome::told() : RemovalOutcome::failed(sent.error().to_string());
  }
  ZZ_TRY(bool removed, files::remove_binding(ctx.state, link.agent_id));
  (void)removed;  // a folder that went meanwhile is off this computer all the same
  return notice;
}

}  // namespace

int unlink_command(const std::optional<std::string>& agent, bool all, UnlinkContext& ctx) {
  auto links = choose_links(agent, all, ctx);
  if (!links) {
    *ctx.err << "error: " << log::terminal_text(links.error().to_string()) << "\n";
    return 1;
  }
  if (links->empty()) {
    *ctx.out << "This computer has no links.\n";
    return 0;
  }
  // Under systemd each question is a systemctl run, and one between the connect and the write
  // gave the service time to close on a caller it had told "busy". The service is not asked
  // about a folder it does not serve.
  Result<pid_t> service = fail("no service serves " + ctx.state.dir.string());
  if (ctx.machine_state) service = ctx.service_pid();
  bool service_missing = ctx.machine_state && !service && system::missing(service.error());
  bool any_failed = false;
  bool any_not_told = false;
  for (const LinkDescription& link : *links) {
    Outcome outcome = service ? remove_through_service(link, *service, ctx)
                              : remove_directly(link, service_missing, ctx);
    if (!outcome) {
      any_failed = true;
      std::string who =
          link.name ? fmt::format("\"{}\" ({})", *link.name, link.agent_id) : link.agent_id;
      *ctx.err << "error: " << log::terminal_text(who + ": " + outcome.error().to_string()) << "\n";
      continue;
    }
    any_not_told = any_not_told || outcome->is_failure();
    // Names, labels and the portal's reason come from files and the portal.
    (outcome->is_failure() ? *ctx.err : *ctx.out)
        << log::terminal_text(removal_summary(link, *outcome)) << "\n";
  }
  if (any_failed) return 1;
  return any_not_told ? kUnlinkPortalNotTold : 0;
}

}  // namespace zodazador::main
