/*
 * Builds the sentences the command line prints about links. describe_link reads a binding folder's
 * files. command_word and self_command_of turn paths into text a shell can take. removal_summary
 * and dropped_link_text share link_label and database_words. The rest assemble remedy texts that
 * embed shell commands for moved-aside, opened-up or wrongly owned state directories.
 */
#include "agent/src/main/link_texts.hpp"

#include <fmt/format.h>

#include "agent/src/files/status_files.hpp"
#include "base/src/text.hpp"
#include "platform/src/fs/accounts.hpp"
#include "platform/src/host.hpp"

namespace zodazador::main {

LinkDescription describe_link(const std::filesystem::path& folder, std::string_view name) {
  // Reads state.json first. Only when it is missing does status.json supply the name and database
  // label, and portal_url then stays empty.
  const files::LinkFiles read = files::read_link_files(folder, files::Tolerance::Strict);
  LinkDescription d;
  d.agent_id = std::string(name);
  if (read.state) {
    d.name = read.state->name;
    d.database = read.state->database_label ? *read.state->database_label
                                            : fmt::format("database {}", read.state->database_id);
    d.portal_url = read.state->portal_url;
  } else if (read.status.was_read()) {
    d.name = read.status.status.name;
    d.database = read.status.status.database_label;
  }
  return d;
}

std::vector<LinkDescription> describe_links(const std::vector<files::BindingPaths>& folders) {
  std::vector<LinkDescription> out;
  out.reserve(folders.size());
  for (const files::BindingPaths& f : folders) {
    // The agent id is the folder's last component: ".../links/abc123" gives "abc123".
    out.push_back(describe_link(f.dir, f.dir.filename().string()));
  }
  return out;
}

std::string command_word(const std::filesystem::path& path) {
  // Invalid UTF-8 is repaired first. A space is the only thing that adds quotes: "/opt/my app/z"
  // becomes "\"/opt/my app/z\"", while "/usr/bin/z" stays as it is.
  std::string text = utf8::repair(path.string());
  if (text.find(' ') != std::string::npos) return fmt::format("\"{}\"", text);
  return text;
}

std::string self_command_of(const std::optional<std::filesystem::path>& program) {
  // No path and an empty path both give the plain program name.
  if (!program || program->empty()) return std::string(kProgramName);
  return command_word(*program);
}

std::string self_command() { return self_command_of(platform::program_path()); }

std::optional<std::string> not_linked_hint(size_t folders, const files::BindingPaths& state,
                                           bool machine, std::string_view self) {
  // Any folder count other than zero gives no hint.
  if (folders != 0) return std::nullopt;
  if (!machine) {
    // The window and `sudo … enroll` link the machine's folder; this one is its owner's.
    const std::string with =
        fmt::format("ZODAZADOR_STATE_DIR={} {}", command_word(state.dir), self);
    return fmt::format(
        "Not linked yet. Link this folder of your own with `{0} enroll` (asks for the one-time "
        "code) or `{0} enroll --login`, without sudo.",
        with);
  }
  return fmt::format(
      "Not linked yet. Link it in the ZODAZador window (Link tab), or as root (a root shell or "
      "sudo): {0} enroll (asks for the one-time code) or {0} enroll --login",
      self);
}

std::optional<std::string> not_linked_hint(size_t folders) {
  if (folders != 0) return std::nullopt;
  const files::BindingPaths state = files::state_dir();
  // A state directory equal to default_state_dir counts as the machine's; any other is a folder of
  // one's own.
  return not_linked_hint(folders, state, state.dir == files::default_state_dir().dir,
                         self_command());
}

std::string link_label(const LinkDescription& link) {
  if (link.name) return fmt::format("\"{}\"", *link.name);
  return link.agent_id;
}

// Told and NotAsked return from inside the switch, and Failed falls through to the text below. For
// example, name "Office", reason "timeout" and database "Sales" give "…could not be told
// (timeout). Remove the agent "Office" on the ZODAZador tab of the database "Sales" in the
// portal."
std::string removal_summary(const LinkDescription& link, const RemovalOutcome& outcome) {
  std::string label = link_label(link);
  switch (outcome.kind) {
    case RemovalOutcome::Kind::Told:
      return fmt::format(
          "Removed {} from this computer; the portal was told and removes the agent.", label);
    case RemovalOutcome::Kind::NotAsked:
      return fmt::format("Removed {} ({}) from this computer.", label, link.agent_id);
    case RemovalOutcome::Kind::Failed:
      break;
  }
  return fmt::format(
      "Removed {} from this computer, but the portal could not be told ({}). Remove the agent {} "
      "on the ZODAZador tab of the database {} in the portal.",
      label, outcome.reason, label, database_words(link));
}

std::string database_words(const LinkDescription& link) {
  // The fallback completes "the database" in removal_summary as "the database it belongs to".
  return link.database ? fmt::format("\"{}\"", *link.database) : std::string("it belongs to");
}

}  // namespace zodazador::main

namespace zodazador::main {
namespace {

// "2 links", "1 link", "no links"; "its links" when they could not be counted.
std::string links_words(std::optional<size_t> n) {
  // 2 gives "2 links" and 1 gives "1 link".
  if (!n) return "its links";
  if (*n == 0) return "no links";
  return fmt::format("{} link{}", *n, *n == 1 ? "" : "s");
}

// "2 links and their keys", "1 link and its key", "no links".
std::string held_words(std::optional<size_t> n) {
  // An unknown count matches neither test and ends as "its links and their keys".
  if (n == 0) return links_words(n);
  if (n == 1) return "1 link and its key";
  return links_words(n) + " and their keys";
}

}  // namespace

DroppedText dropped_link_text(const enroll::DroppedLink& dropped, std::string_view database,
                              std::string_view self) {
  // The description carries no portal URL; `database` doubles as its database name for
  // removal_summary.
  LinkDescription link{dropped.agent_id, "", dropped.name, std::string(database)};
  using Portal = enroll::DroppedLink::Portal;
  // Stayed means the old link is still on this computer, so the text names the unlink command that
  // removes it and is marked as a failure.
  if (dropped.portal == Portal::Stayed) {
    return {
        fmt::format("The earlier link {} ({}) of {} could not be taken off this computer ({}); `{} "
                    "unlink {}` removes it.",
                    link_label(link), dropped.agent_id, database, dropped.reason, self,
                    dropped.agent_id),
        true};
  }
  // Without its key nothing could sign the notice: the portal keeps the agent, as it keeps one
  // it could not be told of.
  RemovalOutcome outcome = dropped.portal == Portal::Told ? RemovalOutcome::told()
                           : dropped.portal == Portal::NotAsked
                               ? RemovalOutcome::failed("it had no key to sign the notice with")
                               : RemovalOutcome::failed(dropped.reason);
  // Only Told is not a failure. NotAsked becomes a failure with the no-key reason and is written
  // to standard error, because the portal still lists that agent.
  return {fmt::format("This link replaces this computer's earlier link to {} (agent {}). {}",
                      database, dropped.agent_id, removal_summary(link, outcome)),
          outcome.is_failure()};
}

// The service's group is kept alongside root, so the service can still read the folder.
std::string machine_owner_text() { return fmt::format("root:{}", platform::fs::kServiceAccount); }

std::string own_chown(const std::filesystem::path& dir, FolderOwner own) {
  // User id, then group id, then the directory, quoted when it holds a space: "chown -R 1000:1000
  // /home/a/z".
  return fmt::format("chown -R {}:{} {}", own.uid, own.gid, command_word(dir));
}

std::string moved_aside_text(const files::MovedAside& aside, const std::filesystem::path& dir,
                             std::string_view self, bool just_now, std::optional<FolderOwner> own) {
  // just_now chooses the sentence used when the directory has just been moved aside; the other
  // sentence is the one `status` repeats while the copy exists. `own` chooses between the owner's
  // restore steps and root's. Both versions end with the same removal advice.
  const std::string d = command_word(dir), a = command_word(aside.path);
  const std::string what =
      just_now
          ? fmt::format(
                "The state directory {} belonged to another account (uid {}), not to {}, so it "
                "was moved aside to {} with everything in it ({}), and a new one was made: what "
                "it holds is not served now.",
                d, aside.owner, own ? "you" : "root or the service", a, held_words(aside.links))
          : fmt::format(
                "Moved aside: {} holds {}, not served here: the state directory {} belonged to "
                "another account (uid {}) and was replaced by a new one.",
                a, links_words(aside.links), d, aside.owner);
  // A folder of one's own goes back to its owner, and a `run` serves it: root's steps for the
  // machine's would hand it to root and install a service that does not serve it.
  const std::string back =
      own ? fmt::format(
                "put it back (links made since then go): end the `run` that serves it, `rm -r "
                "{1}`, `mv {2} {1}`, as root `{3}` (yours again), then "
                "`ZODAZADOR_STATE_DIR={1} {0} run`",
                self, d, a, own_chown(dir, *own))
          : fmt::format(
                "put it back as root (links made since then go): `{0} stop`, `rm -r {1}`, `mv "
                "{2} {1}`, `chown -R {3} {1}`, `{0} install --start`",
                self, d, a, machine_owner_text());
  return fmt::format(
      "{} If that was a slip and you trust what is in it, {}. Otherwise remove its agents on the "
      "ZODAZador tab of their databases in the portal, then `rm -r {}`.",
      what, back, a);
}

// The mode is printed as four octal digits: 511 prints as "0777".
std::string opened_up_text(const std::filesystem::path& dir, uint32_t mode, bool own) {
  return fmt::format(
      "The state directory {} could be changed by every account (mode {:04o}); {}, and what is "
      "in it was checked.",
      command_word(dir), mode,
      own ? "other accounts can no longer change it" : "it was given back to root and the service");
}

std::string own_folder_rights_text(std::string_view command, const std::filesystem::path& dir,
                                   std::string_view self, FolderOwner own) {
  // The restore goes through root's chown, and the command is then run again by its owner on that
  // folder.
  return fmt::format(
      "`{1}` may not use the state directory of your own {0}: as root, `{3}` makes it yours "
      "again, then `ZODAZADOR_STATE_DIR={0} {2} {1}`",
      command_word(dir), command, self, own_chown(dir, own));
}

std::string needs_root_text(std::string_view command, const std::filesystem::path& dir,
                            std::string_view self) {
  // Both remedies keep the same command word, so the user can paste either one.
  return fmt::format(
      "`{1}` needs root for the machine's state directory {0}: run it as root (`sudo {2} {1}`), "
      "or give it a folder of your own (`ZODAZADOR_STATE_DIR=$HOME/zodazador {2} {1}`), which no "
      "service serves",
      command_word(dir), command, self);
}

}  // namespace zodazador::main
