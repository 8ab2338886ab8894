#include "agent/src/main/link_texts.hpp"

#include <fmt/format.h>

#include "agent/src/files/status_files.hpp"
#include "base/src/text.hpp"
#include "platform/src/host.hpp"

namespace zodazador::main {

LinkDescription describe_link(const std::filesystem::path& folder, std::string_view name) {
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
    out.push_back(describe_link(f.dir, f.dir.filename().string()));
  }
  return out;
}

std::string command_word(const std::filesystem::path& path) {
  std::string text = utf8::repair(path.string());
  if (text.find(' ') != std::string::npos) return fmt::format("\"{}\"", text);
  return text;
}

std::string self_command_of(const std::optional<std::filesystem::path>& program) {
  if (!program || program->empty()) return std::string(kProgramName);
  return command_word(*program);
}

std::string self_command() { return self_command_of(platform::program_path()); }

std::optional<std::string> not_linked_hint(size_t folders, std::string_view self) {
  if (folders != 0) return std::nullopt;
  return fmt::format(
      "Not linked yet. Link it in the ZODAZador window (Link tab), or as root (a root shell or "
      "sudo): {0} enroll (asks for the one-time code) or {0} enroll --login",
      self);
}

std::optional<std::string> not_linked_hint(size_t folders) {
  if (folders != 0) return std::nullopt;
  return not_linked_hint(folders, self_command());
}

std::string link_label(const LinkDescription& link) {
  if (link.name) return fmt::format("\"{}\"", *link.name);
  return link.agent_id;
}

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
  std::string database =
      link.database ? fmt::format("\"{}\"", *link.database) : std::string("it belongs to");
  return fmt::format(
      "Removed {} from this computer, but the portal could not be told ({}). Remove the agent {} "
      "on the ZODAZador tab of the database {} in the portal.",
      label, outcome.reason, label, database);
}

}  // namespace zodazador::main
