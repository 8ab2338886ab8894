#pragma once
// The clients' half of the link pipe's contract: where the sockets are, the request line a client
// opens a conversation with, its answers to the service's questions, and the reading of the
// service's lines. The window and the console's `unlink` write and read the pipe only through
// these; the service's half (lines.hpp, the window asker) parses what they write, and
// tests/link_pipe_protocol_test.cpp holds the two halves together.
//
// Every line is one compact JSON object and a line feed, written by json::secret_line: codes,
// passwords and verifiers never sit in memory that is released unwiped.

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/src/files/mode.hpp"
#include "base/src/error.hpp"
#include "base/src/secret.hpp"

namespace zodazador::link_pipe {

inline constexpr std::string_view kSocketPath = "/run/zodazador/service.sock";
// Root's and the service account's own socket beside the one at `socket` ("service-trusted.sock"
// beside "service.sock"), answered alike. The system lets no other account connect to it, so
// callers the service refuses, however many and however fast, never queue before them.
std::filesystem::path trusted_socket_path(const std::filesystem::path& socket);
// The error of the final line a client that may not use the pipe gets instead of a conversation.
inline constexpr std::string_view kAccessDenied = "access_denied";
// Its "reason" where the machine keeps no login sessions (logind does not run), so that only
// root and the service account are taken; absent for a caller refused for their own session.
inline constexpr std::string_view kNoLoginSessions = "no_login_sessions";
// Its "reason" for a caller in no login session of its own account (see link_pipe::Verdict).
inline constexpr std::string_view kOutsideSession = "outside_session";

// The questions the service asks during an enrolment ("what" of an "ask" line).
namespace question {
inline constexpr std::string_view kTwoFactor = "two_factor";
inline constexpr std::string_view kTwoFactorAgain = "two_factor_again";
inline constexpr std::string_view kDatabase = "database";
inline constexpr std::string_view kNameTaken = "name_taken";
}  // namespace question

// --- Request lines: the client's first line ---------------------------------------------------

// What an account enrolment asks for besides the account: "mode", for a gateway the "allow" list,
// the computer's "name" when one was given, and "force".
struct LinkSettings {
  files::BindingMode mode = files::BindingMode::Self;
  std::vector<std::string> allow;  // sent for a gateway only
  std::optional<std::string> name;
  bool force = false;
};

// {"v":1,"method":"code","code":…,"force":…}
WipedText code_request(std::string_view code, bool force);
// {"v":1,"method":"login","email":…,"password":…} and the settings.
WipedText login_request(std::string_view email, std::string_view password,
                        const LinkSettings& settings);
// {"v":1,"method":"provider","code":…,"verifier":…} and the settings: a browser sign-in's code
// and its PKCE verifier.
WipedText provider_request(std::string_view code, std::string_view verifier,
                           const LinkSettings& settings);
// {"v":1,"method":"remove","agent_id":…}: the removal of one link, confirmed by no sign-in.
WipedText remove_request(std::string_view agent_id);
// {"v":1,"method":"logging","on":…}: the service's log file on or off.
WipedText logging_request(bool on);

// --- Answer lines: the client's replies to the service's questions ----------------------------

// {"code":…}, the answer to a two-factor question.
WipedText two_factor_answer(std::string_view code);
// {"database_id":…}, the database chosen of those offered.
WipedText database_answer(uint64_t id);
// {"replace":…}, whether to replace the agent that holds the name.
WipedText replace_answer(bool replace);
// {"cancel":true}: the question is not answered, and the enrolment ends.
WipedText cancel_line();

// --- The service's lines as a client reads them ----------------------------------------------

// One database the service offers during an enrolment.
struct DatabaseOffer {
  uint64_t id = 0;
  std::string label;  // "?" when the service gave none
  std::optional<std::string> owner;
};

// One line of the service. Reading its members is lenient: a member that is missing or of
// another type reads as absent, so that what a newer service adds breaks no older client.
class ServiceLine {
 public:
  // The line (its line feed may still be there) under the strict JSON rules; an error for a line
  // that is not one JSON document.
  static Result<ServiceLine> parse(std::string_view line);
  explicit ServiceLine(nlohmann::json value) : value_(std::move(value)) {}

  bool is_object() const { return value_.is_object(); }
  // An "ask" line: the question's word (see `question`), "" when it names none.
  std::optional<std::string> question() const;
  // A "done" line: the conversation's final line.
  bool is_final() const;
  // "ok" is true.
  bool ok() const;
  // A string member.
  std::optional<std::string> text(std::string_view key) const;
  // The "databases" of a database question; entries without an unsigned "id" are left out.
  std::vector<DatabaseOffer> databases() const;

  const nlohmann::json& value() const { return value_; }

 private:
  nlohmann::json value_;
};

}  // namespace zodazador::link_pipe
