/*
 * Asks an enrolment's questions on a console: prompts go to the console's error stream, and
 * answers come one line at a time from its input and are trimmed. read_line is the plain line
 * reader behind ask_text, and choose, choose_database and the two-factor prompt all build on
 * ask_text. confirm_replace answers from the --replace flag first, then from whether input is a
 * terminal. read_code_line stands apart: it reads the one-time code byte by byte under a length
 * cap and holds it in WipedText on every return path.
 */
#include "agent/src/main/console_asker.hpp"

#include <fmt/format.h>

#include <ostream>

#include "base/src/log_text.hpp"
#include "base/src/text.hpp"

namespace zodazador::main {
namespace {

// The cap counts the line feed. A 1023-byte code plus '\n' (1024 bytes) passes, and 1024 bytes
// plus '\n' (1025) is refused.
constexpr size_t kCodeLineLimit = 1024;

// Accepts only decimal digits whose value lies from 1 to n, and writes out only on success.
// Leading zeros are allowed: "03" with n = 5 gives 3.
bool whole_number_in(std::string_view text, size_t n, size_t& out) {
  if (text.empty() || text.size() > 20) return false;
  size_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<size_t>(c - '0');
    // Stops at the first digit that takes the value past n. With n = 9, "12" fails at 12.
    if (v > n) return false;
  }
  // "0" and "00" arrive here with v = 0, because the numbering shown to the user starts at 1.
  if (v < 1) return false;
  out = v;
  return true;
}

}  // namespace

// Only bad() is an error. Reaching the end of input gives back whatever was read, which may be an
// empty string, so callers must handle a blank answer themselves.
Result<std::string> read_line(std::istream& in) {
  std::string line;
  std::getline(in, line);
  if (in.bad()) return fail("read error");
  if (!utf8::is_valid(line)) return fail("stream did not contain valid UTF-8");
  return line;
}

Result<WipedText> read_code_line(std::istream& in) {
  // Held where it is wiped: the line is the code.
  std::string line;
  // One byte past the cap covers the longest line the loop can push (1025 bytes), so the string
  // never reallocates and never leaves an earlier copy of the code in freed memory.
  line.reserve(kCodeLineLimit + 1);
  bool too_long = false;
  // Ends at end of input, after a line feed, or once one byte past the cap has been read. That
  // last byte is enough to mark the line as too long without reading the rest.
  while (line.size() <= kCodeLineLimit) {
    int c = in.get();
    if (c == std::char_traits<char>::eof()) break;
    line.push_back(static_cast<char>(c));
    if (c == '\n') break;
  }
  if (line.size() > kCodeLineLimit) too_long = true;
  // The stream state is saved before the line moves into WipedText, so the error returns below
  // still wipe what was read.
  bool bad = in.bad();
  WipedText held(std::move(line));
  if (bad) return fail(Error("read error").context("read the code from standard input"));
  if (too_long) return fail("the line on standard input is too long to be a one-time code");
  if (!utf8::is_valid(held.view())) return fail("the code on standard input is not text");
  // Trimming drops the line feed and surrounding blanks. The result is a new WipedText of that
  // slice, and `held` wipes the full line when it goes out of scope.
  std::string_view code = text::trim(held.view());
  if (code.empty()) return fail("no code on standard input");
  return WipedText(code);
}

Result<std::string> ConsoleAsker::ask_text(std::string_view prompt) {
  std::ostream& err = *console_.err;
  // The flush makes the prompt appear before the read blocks.
  err << prompt << std::flush;
  ZZ_TRY_CTX(std::string line, read_line(*console_.in), "read input");
  return std::string(text::trim(line));
}

Result<WipedText> ConsoleAsker::ask_secret(std::string_view prompt) {
  return with_context(console_.read_password(prompt), "read password");
}

// Lists the options from 1 and asks until an answer names one, then returns the zero-based index:
// with two options, "2" returns 1. With no options every answer fails, so only the end of input
// ends the loop.
Result<size_t> ConsoleAsker::choose(std::string_view prompt,
                                    const std::vector<std::string>& options) {
  std::ostream& err = *console_.err;
  for (size_t i = 0; i < options.size(); ++i) err << "  " << (i + 1) << ") " << options[i] << "\n";
  for (;;) {
    // At the end of input every answer would be empty: asking again would never end.
    if (console_.in->eof()) return fail(Error("unexpected end of file").context("read input"));
    ZZ_TRY(std::string answer, ask_text(prompt));
    size_t n = 0;
    if (whole_number_in(answer, options.size(), n)) return n - 1;
    err << "Enter a number from 1 to " << options.size() << ".\n";
  }
}

Result<WipedText> ConsoleAsker::ask_two_factor(bool again) {
  // `again` adds the rejection note before the same prompt is shown again.
  if (again) *console_.err << "That code was not accepted.\n";
  ZZ_TRY(std::string code, ask_text("Two-factor code: "));
  return WipedText(std::move(code));
}

Result<size_t> ConsoleAsker::choose_database(const std::vector<enroll::DatabaseChoice>& dbs) {
  std::vector<std::string> options;
  options.reserve(dbs.size());
  for (const enroll::DatabaseChoice& d : dbs) {
    // Labels come from the portal and pass through terminal_text, with the id in parentheses, as
    // "Sales (42)". Options keep the order of dbs, so the index from choose points into dbs.
    options.push_back(fmt::format("{} ({})", log::terminal_text(d.label), d.id));
  }
  return choose("Database [number]: ", options);
}

Result<bool> ConsoleAsker::confirm_replace(const enroll::TakenAgent& taken) {
  // Everything about the other agent is the portal's text.
  const std::string name = log::terminal_text(taken.name);
  const std::string host = log::terminal_text(taken.hostname.value_or("unknown"));
  const std::string seen = log::terminal_text(taken.last_seen_at.value_or("never"));
  // --replace answers yes without asking and only reports what it replaces.
  if (replace_) {
    *console_.err << fmt::format("Replacing the agent \"{}\" (host {}) as --replace asks.\n", name,
                                 host);
    return true;
  }
  // Only a terminal is asked. Input from elsewhere falls through to the warning below and answers
  // no, so this computer is linked beside the old agent.
  if (console_.in_is_terminal) {
    ZZ_TRY(std::string answer,
           ask_text(fmt::format(
               "An agent named \"{}\" already exists in this database (host {}, last seen {}, "
               "{}). Replace it - its connections move to this computer and it is removed from "
               "the portal? [y/N] ",
               name, host, seen, taken.online ? "online" : "offline")));
    // "Y", "Yes" and "YES" all count as yes. An empty answer (just Enter) gives no, as the [y/N]
    // prompt promises.
    std::string a = text::ascii_lower(answer);
    return a == "y" || a == "yes";
  }
  *console_.err << fmt::format(
      "warning: an agent named \"{}\" already exists in this database (host {}); this computer "
      "is linked beside it. Pass --replace to replace it, or remove the old one on the database's "
      "ZODAZador tab in the portal.\n",
      name, host);
  return false;
}

}  // namespace zodazador::main
