#pragma once
// Making outside text safe to put in a log line, or on a terminal.
//
// Names, claims and looked-up names come from devices, passes and resolvers. Each control
// character, Unicode direction control or line/paragraph separator among them (and each invalid
// UTF-8 sequence, which a C++ string can carry) is replaced by U+FFFD, so one text stays on one
// line and reads as it is stored. Everything else is kept byte for byte.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zodazador::log {

// Where an unsafe character lies: its first byte and the byte just behind it.
struct UnsafeChar {
  size_t begin;
  size_t end;
  friend bool operator==(const UnsafeChar&, const UnsafeChar&) = default;
};

// The next unsafe character at or after byte `from` (a character boundary), or none. An
// invalid UTF-8 sequence counts as one unsafe character spanning its maximal invalid part.
std::optional<UnsafeChar> find_unsafe_char(std::string_view text, size_t from = 0);

// The outcome of sanitize_log_text: the input itself when it held nothing unsafe (no copy is
// made, so it must outlive this), otherwise a cleaned copy.
class SanitizedText {
 public:
  static SanitizedText borrowed(std::string_view text) { return SanitizedText(text, {}); }
  static SanitizedText copied(std::string text) { return SanitizedText({}, std::move(text)); }

  std::string_view view() const { return owned_ ? std::string_view(*owned_) : borrowed_; }
  bool is_copy() const { return owned_.has_value(); }
  std::string to_string() && { return owned_ ? std::move(*owned_) : std::string(borrowed_); }

 private:
  SanitizedText(std::string_view b, std::optional<std::string> o)
      : borrowed_(b), owned_(std::move(o)) {}
  std::string_view borrowed_;
  std::optional<std::string> owned_;
};

// Every unsafe character of `text` replaced by U+FFFD.
SanitizedText sanitize_log_text(std::string_view text);

// Sanitizes `text` where it lies; leaves it untouched (no allocation) when it is clean.
void sanitize_log_text_in_place(std::string& text);

// The most code points of one outside text a console line shows.
inline constexpr size_t kTerminalTextLimit = 1000;

// Outside text (the portal's answers, the state directory's files) as the console prints it. A
// terminal obeys the escape sequences in what it is given, so a portal's message could clear the
// screen, retitle the window or forge a line of output: each unsafe character becomes U+FFFD as
// in a log line, and a text longer than `limit` code points is cut there and ends in
// "… [N more bytes]".
std::string terminal_text(std::string_view text, size_t limit = kTerminalTextLimit);

}  // namespace zodazador::log
