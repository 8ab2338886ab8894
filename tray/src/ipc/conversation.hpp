#pragma once
// Linking this computer, and removing a revoked link, as a conversation with the agent service
// over the link pipe: the request lines the event loop prepares from the page's messages, the
// conversation thread that writes them and passes every service line on to the page in the
// window's language, and the page's answers back to the service.

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/src/link_pipe/protocol.hpp"
#include "agent/src/system/pipe_client.hpp"
#include "base/src/error.hpp"
#include "base/src/secret.hpp"
#include "tray/src/core/app/answer.hpp"
#include "tray/src/core/app/event.hpp"
#include "tray/src/core/app/refusal.hpp"
#include "tray/src/core/app/translations.hpp"
#include "tray/src/ipc/incoming.hpp"

namespace zodazador::ipc {

// Opens one connection to the service's link pipe (errors carry platform::service::ServiceErrc).
using PipeConnect = std::function<Result<system::PipeConnection>()>;
// The machine's agent service: its socket, checked against the service manager's process id,
// starting the service when it does not run.
PipeConnect service_pipe();


// "ABCDE-fghij 23456–7ab2c-defgh-i" → "abcde-fghij-23456-7ab2c-defgh-i": white space, "-", U+2010
// and U+2013 dropped, lower-cased, exactly 26 of a-z and 2-7 regrouped in fives; none otherwise.
std::optional<std::string> normalise_code(std::string_view code);

Result<WipedText> code_request(std::string_view code, bool force);
Result<WipedText> login_request(const Incoming::EnrolLogin& login);
Result<WipedText> remove_request(std::string_view agent);

// A "provider" request waiting for the sign-in's code and PKCE verifier.
class ProviderRequest {
 public:
  ProviderRequest() = default;
  ProviderRequest(files::BindingMode mode, std::vector<std::string> allow,
                  std::optional<std::string> name, bool force)
      : mode_(mode), allow_(std::move(allow)), name_(std::move(name)), force_(force) {}
  WipedText line(std::string_view code, std::string_view verifier) const;

 private:
  files::BindingMode mode_ = files::BindingMode::Self;
  std::vector<std::string> allow_;
  std::optional<std::string> name_;
  bool force_ = false;
};
// The provider must be one of the four the portal knows (else "err.bad_answer"); the networks
// as for a login (else "err.allow_required").
Result<ProviderRequest> provider_request(const Incoming::EnrolProvider& provider);
bool is_provider(std::string_view word);

// Page messages of a conversation.
nlohmann::json busy_message(bool removal, app::Lang lang);
nlohmann::json error_message(app::Lang lang, std::string_view code, std::string_view detail);
// The page message for one service line; null for a question the tray does not know. `now` (Unix
// seconds) dates a taken name's last contact.
nlohmann::json answer_to_page(app::Lang lang, const nlohmann::json& answer, uint64_t now);

// The conversation thread's body: busy, connect, write the request, then pass the service's lines
// to the page and the page's answers to the service until a final line or an error. Ends with
// ConversationEnded in every case.
void converse(WipedText request, app::Lang lang, const app::EventProxy& proxy,
              app::AnswerReceiver answers, bool removal, const PipeConnect& connect);

}  // namespace zodazador::ipc
