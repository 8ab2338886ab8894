#pragma once
// The enrolment's questions put to the window over the link pipe: a question line out, one
// answer line back. What the window cannot answer (free text, a menu) is refused at once; the
// request's password is handed out once.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/src/enroll/asker.hpp"
#include "agent/src/link_pipe/conversation.hpp"
#include "base/src/error.hpp"
#include "base/src/secret.hpp"

namespace zodazador::session {

inline constexpr size_t kMaxTwoFactorBytes = 64;

class WindowAsker final : public enroll::Asker {
 public:
  WindowAsker(std::optional<WipedText> password, link_pipe::Conversation& conversation)
      : password_(std::move(password)), conversation_(conversation) {}

  Result<std::string> ask_text(std::string_view prompt) override;
  Result<WipedText> ask_secret(std::string_view prompt) override;
  Result<size_t> choose(std::string_view prompt, const std::vector<std::string>& options) override;
  Result<WipedText> ask_two_factor(bool again) override;
  Result<size_t> choose_database(const std::vector<enroll::DatabaseChoice>& databases) override;
  Result<bool> confirm_replace(const enroll::TakenAgent& agent) override;

 private:
  std::optional<WipedText> password_;
  link_pipe::Conversation& conversation_;
};

// Writes `question` and reads the window's answer: the end of the stream or {"cancel":true} is
// `Cancelled`; a line that is not JSON is refused. The caller wipes the answer's strings.
Result<nlohmann::json> read_reply(link_pipe::Conversation& conversation,
                                  const nlohmann::json& question);

}  // namespace zodazador::session
