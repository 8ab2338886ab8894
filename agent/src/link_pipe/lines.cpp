/*
 * Turns one request line into a LinkRequest in two stages. read_raw type-checks each member of the
 * JSON object into Raw, and a wrong type or unknown key is Malformed. check then applies each
 * method's rules on which members may appear, their lengths and their forms: Invalid names the
 * member at fault, and Unsupported carries another version number. The rest builds the final
 * "done" lines the service writes, maps errors to their codes, and frames a read line by its
 * length and UTF-8.
 */
#include "agent/src/link_pipe/lines.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "agent/src/enroll/allow_check.hpp"
#include "agent/src/enroll/errors.hpp"
#include "agent/src/files/mode.hpp"
#include "base/src/json.hpp"
#include "base/src/json_secret.hpp"
#include "base/src/secret.hpp"
#include "base/src/text.hpp"

namespace zodazador::link_pipe {
namespace {

using enroll::RequestError;

// Byte limits: code, email, name and mode are measured after trimming, while the password, the
// browser sign-in code and the verifier are measured as sent.
constexpr size_t kMaxCodeBytes = 200;
constexpr size_t kMaxEmailBytes = 320;
constexpr size_t kMaxPasswordBytes = 1024;
constexpr size_t kMaxNameBytes = 100;
constexpr size_t kMaxModeBytes = 16;
constexpr size_t kMaxProviderCodeBytes = 512;
constexpr size_t kMinVerifierBytes = 43;
constexpr size_t kMaxVerifierBytes = 128;

// Malformed is a fault in the document's shape; invalid names a member whose value is refused.
std::unexpected<Error> malformed() {
  return std::unexpected(enroll::to_error(RequestError{RequestError::Malformed{}}));
}
std::unexpected<Error> invalid(std::string what) {
  return std::unexpected(enroll::to_error(RequestError{RequestError::Invalid{std::move(what)}}));
}

// The request's members after the type checks; absent and null are both none.
struct Raw {
  uint64_t v = 0;
  std::string method;
  bool force = false;
  std::optional<WipedText> code;
  std::optional<std::string> email;
  std::optional<WipedText> password;
  std::optional<WipedText> verifier;
  std::optional<std::string> name;
  std::optional<std::string> mode;
  std::optional<uint64_t> database_id;
  std::optional<std::string> agent_id;
  std::optional<std::vector<std::string>> allow;
  std::optional<bool> on;
};

// The request's text members: those that hold secrets, and the others.
using SecretKey = std::pair<std::string_view, std::optional<WipedText> Raw::*>;
// Member pointers let one lambda fill either kind of slot; secret members land in WipedText rather
// than a plain string.
constexpr std::array<SecretKey, 3> kSecretKeys = {
    {{"code", &Raw::code}, {"password", &Raw::password}, {"verifier", &Raw::verifier}}};
using TextKey = std::pair<std::string_view, std::optional<std::string> Raw::*>;
constexpr std::array<TextKey, 4> kTextKeys = {{{"email", &Raw::email},
                                               {"name", &Raw::name},
                                               {"mode", &Raw::mode},
                                               {"agent_id", &Raw::agent_id}}};

// False for negative numbers and for floats, so "v": -1 or "v": 1.0 makes the request malformed.
bool is_unsigned(const nlohmann::json& v) { return v.is_number_unsigned(); }

Result<Raw> read_raw(nlohmann::json& doc) {
  if (!doc.is_object()) return malformed();
  Raw raw;
  bool have_v = false;
  bool have_method = false;
  for (auto& [key, value] : doc.items()) {
    if (key == "v") {
      if (!is_unsigned(value)) return malformed();
      raw.v = value.get<uint64_t>();
      have_v = true;
      continue;
    }
    if (key == "method") {
      if (!value.is_string()) return malformed();
      raw.method = value.get<std::string>();
      have_method = true;
      continue;
    }
    if (key == "force") {
      if (!value.is_boolean()) return malformed();
      raw.force = value.get<bool>();
      continue;
    }
    // Every other member: null is absent.
    auto text = [&](auto& slot) -> bool {
      if (value.is_null()) return true;
      if (!value.is_string()) return false;
      // Read by reference so that no plain string holds a copy of the secret on its way into the
      // slot.
      slot.emplace(value.get_ref<const std::string&>());
      return true;
    };
    bool ok;
    if (auto s = std::ranges::find(kSecretKeys, key, &SecretKey::first); s != kSecretKeys.end()) {
      ok = text(raw.*(s->second));
    } else if (auto t = std::ranges::find(kTextKeys, key, &TextKey::first); t != kTextKeys.end()) {
      ok = text(raw.*(t->second));
    } else if (key == "database_id") {
      // A database id must be a non-negative integer or null.
      ok = value.is_null() || is_unsigned(value);
      if (ok && !value.is_null()) raw.database_id = value.get<uint64_t>();
    } else if (key == "on") {
      ok = value.is_null() || value.is_boolean();
      if (ok && !value.is_null()) raw.on = value.get<bool>();
    } else if (key == "allow") {
      ok = value.is_null() || value.is_array();
      if (ok && value.is_array()) {
        std::vector<std::string> entries;
        for (const auto& entry : value) {
          // A single entry that is not a string makes the whole request malformed at once.
          if (!entry.is_string()) return malformed();
          entries.push_back(entry.get<std::string>());
        }
        raw.allow = std::move(entries);
      }
    } else {
      ok = false;  // not a key of the request
    }
    if (!ok) return malformed();
  }
  // Only v and method are required at this stage; force defaults to false.
  if (!have_v || !have_method) return malformed();
  return raw;
}

// The trimmed text when it holds 1 to `max` bytes.
std::optional<std::string> trimmed(const std::optional<std::string>& s, size_t max) {
  // Blank text and text over `max` both come out as none, just like an absent member; for example,
  // "  a@b  " becomes "a@b".
  if (!s) return std::nullopt;
  std::string_view t = text::trim(*s);
  if (t.empty() || t.size() > max) return std::nullopt;
  return std::string(t);
}

bool password_ok(const std::optional<WipedText>& p) {
  return p && !p->empty() && p->size() <= kMaxPasswordBytes;
}

// A browser sign-in code: as sent, at most 512 bytes, not only white space.
bool provider_code_ok(const std::optional<WipedText>& c) {
  // The code is checked but not trimmed: it goes on exactly as sent.
  return c && c->size() <= kMaxProviderCodeBytes && !text::trim(c->view()).empty();
}

// A PKCE verifier: 43 to 128 of the unreserved characters.
bool verifier_ok(const std::optional<WipedText>& v) {
  // For example, 42 letters fail on length, while 43 pass; one '+' anywhere fails.
  if (!v || v->size() < kMinVerifierBytes || v->size() > kMaxVerifierBytes) return false;
  return std::ranges::all_of(v->view(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
  });
}

// The members that make a list, logging, start or stop request invalid; name, mode, allow,
// database_id and force are not among them.
bool carries_secrets_or_target(const Raw& r) {
  return r.password || r.verifier || r.email || r.code || r.agent_id;
}

// Name, mode and allow list of a login or provider request.
struct Shape {
  std::optional<std::string> name;
  std::optional<files::BindingMode> mode;
  std::vector<std::string> allow;
};
Result<Shape> read_shape(const Raw& r) {
  Shape s;
  // A blank or absent mode leaves the mode none; a text that parse_mode does not know is refused
  // as "mode".
  if (auto mode = trimmed(r.mode, kMaxModeBytes)) {
    s.mode = files::parse_mode(*mode);
    if (!s.mode) return invalid("mode");
  }
  // The allow list is checked together with the mode just read, which may be none.
  ZZ_TRY(s.allow, enroll::check_allow_list(s.mode, r.allow));
  // A blank name, or one over 100 bytes, is dropped rather than refused.
  s.name = trimmed(r.name, kMaxNameBytes);
  return s;
}

Result<LinkRequest> check(Raw& r) {
  // Any version other than 1 is Unsupported and carries the number that was sent.
  if (r.v != 1) {
    return std::unexpected(enroll::to_error(RequestError{RequestError::Unsupported{r.v}}));
  }
  const std::string& m = r.method;
  if (m == "code") {
    // A code request takes no email or password; its code must be 1 to 200 bytes once trimmed.
    if (r.email || r.password) return invalid("a code request carries no account");
    if (!r.code) return invalid("code");
    std::string_view t = text::trim(r.code->view());
    if (t.empty() || t.size() > kMaxCodeBytes) return invalid("code");
    return LinkRequest{LinkRequest::Code{WipedText(t)}};
  }
  if (m == "login") {
    // Checked in this order (password, then name, mode and allow, then email), so the refusal
    // names the first of these that fails.
    if (!password_ok(r.password)) return invalid("password");
    ZZ_TRY(Shape s, read_shape(r));
    auto email = trimmed(r.email, kMaxEmailBytes);
    if (!email) return invalid("email");
    // The password moves out of Raw; raw is parse_request's own local value, so nothing reads it
    // afterwards.
    return LinkRequest{LinkRequest::Login{std::move(*email), std::move(*r.password),
                                          std::move(s.name), std::move(s.mode), std::move(s.allow),
                                          r.database_id}};
  }
  if (m == "provider") {
    if (r.email || r.password) return invalid("a provider request carries no password");
    if (!provider_code_ok(r.code)) return invalid("code");
    if (!verifier_ok(r.verifier)) return invalid("verifier");
    ZZ_TRY(Shape s, read_shape(r));
    return LinkRequest{LinkRequest::Provider{std::move(*r.code), std::move(*r.verifier),
                                             std::move(s.name), std::move(s.mode),
                                             std::move(s.allow), r.database_id}};
  }
  if (m == "logging") {
    if (carries_secrets_or_target(r)) return invalid("a logging request carries nothing else");
    // A logging request must say on or off; a null or absent "on" is refused.
    if (!r.on) return invalid("on");
    return LinkRequest{LinkRequest::Logging{*r.on}};
  }
  if (m == "list") {
    if (carries_secrets_or_target(r)) return invalid("a list request carries nothing else");
    return LinkRequest{LinkRequest::List{}};
  }
  if (m == "online" || m == "offline") {
    if (carries_secrets_or_target(r)) {
      return invalid("a start or stop request carries nothing else");
    }
    // "online" gives true, and "offline" gives false.
    return LinkRequest{LinkRequest::StartStop{m == "online"}};
  }
  if (m == "remove") {
    // The target folder is required and must have the form of an agent id.
    if (!r.agent_id || !files::is_agent_id(*r.agent_id)) return invalid("agent_id");
    auto email = trimmed(r.email, kMaxEmailBytes);
    RemoveAuth auth;
    // A non-blank email means an account confirmation, which needs a password and allows no code
    // or verifier; a blank email counts as none.
    if (email) {
      if (r.code || !password_ok(r.password) || r.verifier) return invalid("auth");
      auth.value = RemoveAuth::Account{std::move(*email), std::move(*r.password)};
    } else if (r.password) {
      return invalid("auth");
    } else if (r.code) {
      // A sign-in code needs its verifier, under the same rules as a provider request.
      if (!provider_code_ok(r.code) || !verifier_ok(r.verifier)) return invalid("auth");
      auth.value = RemoveAuth::Provider{std::move(*r.code), std::move(*r.verifier)};
    } else if (r.verifier) {
      return invalid("auth");
    } else {
      // Nothing is sent: the removal goes on with no sign-in.
      auth.value = RemoveAuth::None{};
    }
    return LinkRequest{LinkRequest::Remove{std::move(*r.agent_id), std::move(auth)}};
  }
  // Any method other than those above is refused as "method".
  return invalid("method");
}

}  // namespace

Result<LinkRequest> parse_request(std::string_view line) {
  auto parsed = json::parse_strict(line);
  // Text that is not JSON at all is malformed, without the parser's details.
  if (!parsed) return malformed();
  // Declared after the document, so the document's strings are zeroed before it is destroyed, on
  // every return, including refusals.
  WipeOnExit wipe{*parsed};
  ZZ_TRY(Raw raw, read_raw(*parsed));
  return check(raw);
}

std::string line_text(const nlohmann::json& value) { return json::line(value); }

nlohmann::json done_refusal(std::string_view code, std::string_view message) {
  return {{"type", "done"}, {"ok", false}, {"error", code}, {"message", message}};
}

nlohmann::json done_ok() { return {{"type", "done"}, {"ok", true}}; }

nlohmann::json error_answer(const Error& error) {
  using enroll::EnrollError;
  // By the alternative's number, which errors.hpp keeps fixed. A portal refusal carries its own.
  static constexpr std::array<std::string_view, std::variant_size_v<EnrollError::Variant>> kCodes =
      {"already_enrolled", "",         "unreachable",    "invalid_two_factor_code", "no_database",
       "cancelled",        "declined", "too_many_links", "sign_in_required"};
  // A portal refusal passes on its own code and message; any other enrolment error takes the code
  // kept at its alternative's index, with the formatted text.
  if (const EnrollError* e = error.find<EnrollError>()) {
    if (const auto* refused = e->get<EnrollError::Refused>()) {
      return done_refusal(refused->code, refused->message);
    }
    return done_refusal(kCodes[e->index()], enroll::format_enroll_error(*e));
  }
  if (const RequestError* r = error.find<RequestError>()) {
    // Every request error, malformed, invalid or unsupported, shares the code "bad_request".
    return done_refusal("bad_request", enroll::format_request_error(*r));
  }
  // Any other failure gets "failed" with the whole chain's text.
  return done_refusal("failed", error.to_string());
}

nlohmann::json busy_line() {
  return done_refusal("busy", "another request from this session is still running");
}

nlohmann::json access_denied_line(Refused why) {
  // ForSession falls through to the general line after the switch, which has no "reason" member;
  // the other two add one for the client to tell them apart.
  switch (why) {
    case Refused::ForSession:
      break;
    case Refused::NoLoginSessions: {
      nlohmann::json line = done_refusal(
          kAccessDenied,
          "access is denied: this computer keeps no login sessions (systemd-logind does not run), "
          "so the ZODAZador service takes requests only from root and from its own account");
      line["reason"] = std::string(kNoLoginSessions);
      return line;
    }
    case Refused::OutsideSession: {
      nlohmann::json line = done_refusal(
          kAccessDenied,
          "access is denied: the ZODAZador service takes requests only from root and from people "
          "signed in at this computer, and this process runs in no login session of its own "
          "account (as under su or setpriv)");
      line["reason"] = std::string(kOutsideSession);
      return line;
    }
  }
  return done_refusal(kAccessDenied,
                      "access is denied: the ZODAZador service takes requests only from root "
                      "and from people signed in at this computer");
}

Result<std::optional<std::string>> check_line(std::string bytes) {
  // Nothing read before the end of the stream is no line at all.
  if (bytes.empty()) return std::optional<std::string>{};
  // Too long only without a final line feed: 16384 bytes plus a line feed (16385) pass, while
  // 16385 bytes without one fail.
  if (bytes.back() != '\n' && bytes.size() > kMaxLineBytes) {
    secure_wipe(bytes.data(), bytes.size());
    return fail(
        fmt::format("the ZODAZador window sent a line longer than {} bytes", kMaxLineBytes));
  }
  // The whole of what was read is checked, line feed included, and a refused line is zeroed before
  // it is dropped.
  if (!utf8::is_valid(bytes)) {
    secure_wipe(bytes.data(), bytes.size());
    return fail("the ZODAZador window sent text that is not UTF-8");
  }
  return std::optional<std::string>{std::move(bytes)};
}

}  // namespace zodazador::link_pipe
