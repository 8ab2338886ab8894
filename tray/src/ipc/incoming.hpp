#pragma once
// Messages from the window's page to the tray. Every posted text is outside input: it is decoded
// whole or not at all, so a message is never half applied.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent/src/files/mode.hpp"
#include "base/src/error.hpp"
#include "base/src/secret.hpp"
#include "base/src/sum.hpp"

namespace zodazador::ipc {

// Texts longer than this are dropped unread.
inline constexpr size_t kMaxIncomingBytes = 16384;

enum class FixAction : uint8_t { Install, Start, Stop };
std::string_view fix_action_word(FixAction a);
std::optional<FixAction> fix_action_from_word(std::string_view word);

// The alternatives of Incoming.
struct IncomingKinds {
  struct Ready {};
  struct EnrolCode {
    std::string code;
    bool force = false;
  };
  struct EnrolLogin {
    std::string email;
    WipedText password;
    std::string name;
    files::BindingMode mode = files::BindingMode::Self;
    std::vector<std::string> networks;
    bool force = false;
  };
  struct EnrolProvider {
    std::string provider;
    std::string name;
    files::BindingMode mode = files::BindingMode::Self;
    std::vector<std::string> networks;
    bool force = false;
  };
  struct AnswerSecondFactor {
    WipedText code;
  };
  struct AnswerDatabase {
    uint64_t id = 0;
  };
  struct CancelEnrol {};
  struct Fix {
    FixAction action = FixAction::Install;
  };
  struct SetAutostart {
    bool on = false;
  };
  struct SetSystemAutostart {
    bool on = false;
  };
  struct SetLogging {
    bool on = false;
  };
  struct FitHeight {
    double h = 0;
    std::optional<double> dpr;
    std::string why;
  };
  struct SetLang {
    std::string lang;
  };
  struct SetUpdateCheck {
    bool on = false;
  };
  struct CheckUpdates {};
  struct OpenDownload {};
  struct InstallUpdate {};
  struct OpenPortal {};
  struct OpenLogs {};
  struct ModalAnswer {
    std::string id;
    bool ok = false;
  };
  struct Painted {};
  struct RemoveLink {
    std::string agent;
  };
  struct RemoveAdmin {
    std::string agent;
  };

  // In the order of the message table; index() is the kind's number.
  using Variant =
      std::variant<Ready, EnrolCode, EnrolLogin, EnrolProvider, AnswerSecondFactor, AnswerDatabase,
                   CancelEnrol, Fix, SetAutostart, SetSystemAutostart, SetLogging, FitHeight,
                   SetLang, SetUpdateCheck, CheckUpdates, OpenDownload, InstallUpdate, OpenPortal,
                   OpenLogs, ModalAnswer, Painted, RemoveLink, RemoveAdmin>;
};
struct Incoming : Sum<IncomingKinds> {
  using Sum::Sum;
};

// One posted text as a message, or an error saying why it is not one (too long, not JSON, a
// missing, repeated or unknown tag, an undeclared or repeated member, a missing required field, a
// field of the wrong type). The caller drops an invalid message without answering.
Result<Incoming> parse_incoming(std::string_view text);

}  // namespace zodazador::ipc
