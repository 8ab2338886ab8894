#pragma once
// How the command line speaks about links: a link's description from its folder, the program's
// own command text, the hint when nothing is linked, and the closing text of a removal.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/src/enroll/finish.hpp"
#include "agent/src/files/files.hpp"

namespace zodazador::main {

// Shown when the running program's path cannot be told.
inline constexpr std::string_view kProgramName = "zodazador";

struct LinkDescription {
  std::string agent_id;
  std::string portal_url;  // empty without a readable state.json
  std::optional<std::string> name;
  std::optional<std::string> database;
  friend bool operator==(const LinkDescription&, const LinkDescription&) = default;
};

// What became of the portal when a link was removed.
struct RemovalOutcome {
  enum class Kind { Told, NotAsked, Failed };
  Kind kind = Kind::NotAsked;
  std::string reason;  // for Failed

  static RemovalOutcome told() { return {Kind::Told, {}}; }
  static RemovalOutcome not_asked() { return {Kind::NotAsked, {}}; }
  static RemovalOutcome failed(std::string reason) { return {Kind::Failed, std::move(reason)}; }
  // The `unlink` command prints a failure's summary to standard error.
  bool is_failure() const { return kind == Kind::Failed; }
};

// The link in `folder` (named `name`) from its state.json, else its status.json; unreadable
// files count as missing. Never fails.
LinkDescription describe_link(const std::filesystem::path& folder, std::string_view name);
// One description per folder, in the folders' order.
std::vector<LinkDescription> describe_links(const std::vector<files::BindingPaths>& folders);

// A path as a command line takes it: in double quotes when it holds a space.
std::string command_word(const std::filesystem::path& path);

// The text by which a user calls this program: its full path, in double quotes when it holds a
// space; "zodazador" when the path cannot be told.
std::string self_command();
// The same for a given program path (none: unknown).
std::string self_command_of(const std::optional<std::filesystem::path>& program);

// The hint for `status` when no binding folder was found; none otherwise. It stands also while a
// moved-aside copy of the state directory holds links: `status` says beside it how to put the
// copy back instead. The hint links the folder it is given: the machine's as root, a folder of
// one's own (ZODAZADOR_STATE_DIR) as its owner.
std::optional<std::string> not_linked_hint(size_t folders);
std::optional<std::string> not_linked_hint(size_t folders, const files::BindingPaths& state,
                                           bool machine, std::string_view self);

// The name in double quotes, else the agent id.
std::string link_label(const LinkDescription& link);

// How the portal's database of a link is named in a sentence: its description in double quotes,
// else "it belongs to" ("the database it belongs to").
std::string database_words(const LinkDescription& link);

// The closing text of a removal.
std::string removal_summary(const LinkDescription& link, const RemovalOutcome& outcome);

// What an enrolment says of an earlier link of its database that it replaced on this computer
// (`database`: how the new link's database is called), and whether that text belongs on
// standard error (the portal still lists the agent, or the link stayed). `self`: the program as
// root runs it.
struct DroppedText {
  std::string text;
  bool is_failure = false;
};
DroppedText dropped_link_text(const enroll::DroppedLink& dropped, std::string_view database,
                              std::string_view self);

// The account a folder of one's own belongs to, which the steps to put it right give it back to.
struct FolderOwner {
  uint32_t uid = 0;
  uint32_t gid = 0;
};

// What root gives the machine's state directory back to: "root:zodazador", the owner and the
// service's group (the owner alone would leave the service shut out).
std::string machine_owner_text();
// What root runs to give a folder of one's own back to its owner: "chown -R 1000:1000 {dir}",
// user then group.
std::string own_chown(const std::filesystem::path& dir, FolderOwner own);

// A state directory that belonged to another account, moved aside: where its links went and what
// to do, said by the command that moved it (`just_now`) and by `status` while the copy is there.
// `self`: the program as root runs it for the machine's folder (`own` none), or as the person
// runs it for a folder of their own (`own`: theirs), which only a `run` serves.
std::string moved_aside_text(const files::MovedAside& aside, const std::filesystem::path& dir,
                             std::string_view self, bool just_now,
                             std::optional<FolderOwner> own = std::nullopt);
// A state directory that every account could change, set right by a take-back: given back to
// root and the service, or for a folder of one's own (`own`), closed to other accounts.
std::string opened_up_text(const std::filesystem::path& dir, uint32_t mode, bool own = false);

// What someone whose state directory of their own refused `command` their account's rights can
// do (it belongs to root, or to another account it cannot be moved away from): have it given back
// to them (`own`) as root, then run `command` on it again. `self`: the program as they call it.
std::string own_folder_rights_text(std::string_view command, const std::filesystem::path& dir,
                                   std::string_view self, FolderOwner own);
// What someone without root who asked `command` of the machine's state directory can do: run it
// as root, or give it a folder of their own. `self`: the program as they call it.
std::string needs_root_text(std::string_view command, const std::filesystem::path& dir,
                            std::string_view self);

}  // namespace zodazador::main
