#pragma once
// What travels on the link pipe: one request line from the client, question and answer lines,
// and one final line from the service. Every line is one compact JSON object and a line feed.
//
// The request line is checked here whole, before anything acts on it: a line that passes becomes
// a LinkRequest, anything else a RequestError (`to_error`), so that a conversation never starts
// on half-checked input. Passwords, codes and verifiers leave the parsed document as WipedText,
// and every string of the document is zeroed before it is released.

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent/src/link_pipe/protocol.hpp"
#include "base/src/error.hpp"
#include "base/src/secret.hpp"
#include "base/src/sum.hpp"

namespace zodazador::link_pipe {

inline constexpr std::string_view kLogTarget = "zodazador_agent::link_pipe";
// The most bytes a line may hold before its line feed.
inline constexpr size_t kMaxLineBytes = 16384;

// Who confirms a removal.
struct RemoveAuth {
  struct Account {
    std::string email;
    WipedText password;
  };
  struct Provider {
    WipedText code;
    WipedText verifier;
  };
  // No sign-in: only an elevated administrator of this computer may remove.
  struct None {};
  std::variant<Account, Provider, None> value;
};

// The alternatives of LinkRequest.
struct LinkRequestKinds {
  struct Code {
    WipedText code;  // trimmed
  };
  struct Login {
    std::string email;
    WipedText password;  // as sent
    std::optional<std::string> name;
    std::optional<files::BindingMode> mode;
    std::vector<std::string> allow;
    std::optional<uint64_t> database_id;
  };
  struct Provider {
    WipedText code;  // as sent
    WipedText verifier;
    std::optional<std::string> name;
    std::optional<files::BindingMode> mode;
    std::vector<std::string> allow;
    std::optional<uint64_t> database_id;
  };
  struct List {};
  struct Logging {
    bool on = false;
  };
  struct Remove {
    std::string agent_id;
    RemoveAuth auth;
  };
  struct StartStop {
    bool online = false;
  };
  using Variant = std::variant<Code, Login, Provider, List, Logging, Remove, StartStop>;
};
// A request line that passed its checks.
struct LinkRequest : Sum<LinkRequestKinds> {
  using Sum::Sum;
};

// Checks one request line (framing already done: the line feed may still be there). Refusals
// carry an enroll::RequestError.
Result<LinkRequest> parse_request(std::string_view line);

// The line of a value the service writes (json::line): compact, one line feed; text that is not
// UTF-8 is replaced rather than thrown over, so a final line always goes out.
std::string line_text(const nlohmann::json& value);

// {"error":code,"message":message,"ok":false,"type":"done"}.
nlohmann::json done_refusal(std::string_view code, std::string_view message);
// {"ok":true,"type":"done"}, to which the caller adds its members.
nlohmann::json done_ok();
// The final line for a failure: the portal's own code and message for a refusal, the code of an
// enrolment refusal or "bad_request" with its text, else "failed" with the whole chain.
nlohmann::json error_answer(const Error& error);
// The line a third conversation of one client user gets.
nlohmann::json busy_line();
// Why a client may not use the pipe: for its session (a remote login), because no login sessions
// are kept here (which leaves only root and the service account), or because it runs in no
// login session of its own account.
enum class Refused { ForSession, NoLoginSessions, OutsideSession };
// The line such a client gets, before anything it sent is read.
nlohmann::json access_denied_line(Refused why = Refused::ForSession);

// The framing of one line read: bytes up to and including a line feed, at most
// kMaxLineBytes + 1 of them. None at the end of the stream; errors for a line that is too long
// or not UTF-8. `bytes` is what was read (possibly without a line feed at the stream's end).
Result<std::optional<std::string>> check_line(std::string bytes);

}  // namespace zodazador::link_pipe
