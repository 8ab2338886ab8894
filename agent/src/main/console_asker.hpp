#pragma once
// The console's answers to an enrolment's questions: prompts on standard error, answers from
// standard input, the password from the terminal itself without echo.

#include <istream>
#include <optional>
#include <string>

#include "agent/src/enroll/asker.hpp"
#include "agent/src/main/commands.hpp"

namespace zodazador::main {

class ConsoleAsker final : public enroll::Asker {
 public:
  ConsoleAsker(Console& console, bool replace) : console_(console), replace_(replace) {}

  Result<std::string> ask_text(std::string_view prompt) override;
  Result<WipedText> ask_secret(std::string_view prompt) override;
  Result<size_t> choose(std::string_view prompt, const std::vector<std::string>& options) override;
  Result<WipedText> ask_two_factor(bool again) override;
  Result<size_t> choose_database(const std::vector<enroll::DatabaseChoice>& databases) override;
  Result<bool> confirm_replace(const enroll::TakenAgent& agent) override;

 private:
  Console& console_;
  bool replace_;
};

// One line of `in` up to its line feed (not included); the end of the input gives what was read.
// Refused when it is not UTF-8 ("stream did not contain valid UTF-8"). `in` failing before the
// end is the error "read error".
Result<std::string> read_line(std::istream& in);

// Reads the one-time code line: at most 1024 bytes with its line end, UTF-8, not blank.
Result<WipedText> read_code_line(std::istream& in);

}  // namespace zodazador::main
