/*
 * Renders enrolment and request errors as plain-words text and as debug text, and wraps them into
 * Error values that carry the typed payload. The format functions give the user message, and
 * debug_text names the variant and its quoted fields. to_error pairs the payload with its user
 * text, so the payload can later be found by type. refused_error builds the Refused case from the
 * "error" and "message" strings of a portal body, and falls back to the HTTP status when neither
 * is usable.
 */
#include "agent/src/enroll/errors.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <ostream>

#include "base/src/text.hpp"

namespace zodazador::enroll {
namespace {

// The detail of a refusal: "message (code)", or whichever of the two is not empty.
std::string refused_detail(const EnrollError::Refused& r) {
  // If both fields are empty, the detail is empty too; refused_error never builds that case,
  // because it fills both fields from the status.
  if (r.code.empty()) return r.message;
  if (r.message.empty()) return r.code;
  return fmt::format("{} ({})", r.message, r.code);
}

// The body's member `key` when it is a JSON string, else empty.
std::string string_member(const nlohmann::json& body, const char* key) {
  // A body that is not an object, such as an array, string or null, yields empty, just as a
  // missing member does.
  if (!body.is_object()) return {};
  auto it = body.find(key);
  // A member of another type, for example a numeric "error", counts as missing instead of failing
  // the whole refusal.
  if (it == body.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

}  // namespace

std::string format_enroll_error(const EnrollError& e) {
  return std::visit(
      Overloaded{
          [](const EnrollError::AlreadyEnrolled& v) {
            return fmt::format(
                "this machine is already enrolled as \"{}\" ({}); use --force to enrol again",
                v.name, v.agent_id);
          },
          [](const EnrollError::Refused& v) {
            // For example, during "sign-in" with code "bad_password" and message "wrong password"
            // gives "sign-in refused: wrong password (bad_password)".
            return fmt::format("{} refused: {}", v.during, refused_detail(v));
          },
          [](const EnrollError::Unreachable& v) {
            return fmt::format("portal unreachable: {}", v.text);
          },
          [](const EnrollError::SecondFactorRejected&) {
            return std::string("the two-factor code was not accepted");
          },
          [](const EnrollError::NoDatabase&) {
            return std::string("this account has no database it may enrol agents into");
          },
          [](const EnrollError::Cancelled&) { return std::string("enrolment cancelled"); },
          [](const EnrollError::Declined&) {
            return std::string("the administrator did not confirm the link; nothing was saved");
          },
          [](const EnrollError::TooManyLinks&) {
            // With kLinkLimit at 8, this reads "already linked to 8 databases".
            return fmt::format(
                "this computer is already linked to {} databases; remove one of them first",
                kLinkLimit);
          },
          [](const EnrollError::SignInRequired&) {
            return std::string(
                "removing a link needs a sign-in of an owner or administrator of its database");
          },
      },
      e.value);
}

std::string format_request_error(const RequestError& e) {
  return std::visit(
      Overloaded{
          [](const RequestError::Malformed&) {
            return std::string("the enrolment request is not valid JSON of the expected shape");
          },
          [](const RequestError::Unsupported& v) {
            // The message names version 1 as the only version read, whatever number the request
            // carried.
            return fmt::format("the enrolment request has version {}; this agent reads version 1",
                               v.version);
          },
          [](const RequestError::Invalid& v) {
            return fmt::format("the enrolment request is incomplete: {}", v.what);
          },
      },
      e.value);
}

std::string debug_text(const EnrollError& e) {
  return std::visit(
      Overloaded{
          [](const EnrollError::AlreadyEnrolled& v) {
            return fmt::format("AlreadyEnrolled {{ name: {}, agent_id: {} }}",
                               text::debug_quote(v.name), text::debug_quote(v.agent_id));
          },
          [](const EnrollError::Refused& v) {
            // Uses the raw fields rather than refused_detail, so an empty code or message still
            // shows as a quoted empty value.
            return fmt::format("Refused {{ code: {}, message: {}, during: {} }}",
                               text::debug_quote(v.code), text::debug_quote(v.message),
                               text::debug_quote(v.during));
          },
          [](const EnrollError::Unreachable& v) {
            return fmt::format("Unreachable({})", text::debug_quote(v.text));
          },
          [](const EnrollError::SecondFactorRejected&) {
            return std::string("SecondFactorRejected");
          },
          [](const EnrollError::NoDatabase&) { return std::string("NoDatabase"); },
          [](const EnrollError::Cancelled&) { return std::string("Cancelled"); },
          [](const EnrollError::Declined&) { return std::string("Declined"); },
          [](const EnrollError::TooManyLinks&) { return std::string("TooManyLinks"); },
          [](const EnrollError::SignInRequired&) { return std::string("SignInRequired"); },
      },
      e.value);
}

std::string debug_text(const RequestError& e) {
  return std::visit(Overloaded{
                        [](const RequestError::Malformed&) { return std::string("Malformed"); },
                        [](const RequestError::Unsupported& v) {
                          return fmt::format("Unsupported({})", v.version);
                        },
                        [](const RequestError::Invalid& v) {
                          return fmt::format("Invalid({})", text::debug_quote(v.what));
                        },
                    },
                    e.value);
}

// Streams the debug form, not the user text, so a printed value shows its variant and its fields.
std::ostream& operator<<(std::ostream& os, const EnrollError& e) { return os << debug_text(e); }
std::ostream& operator<<(std::ostream& os, const RequestError& e) { return os << debug_text(e); }

Error to_error(EnrollError e) {
  std::string text = format_enroll_error(e);
  // The text is formatted before `e` is moved into the payload; in the reverse order, a moved-from
  // value would be formatted.
  return Error::typed(std::move(e), std::move(text));
}

// Lets callers pass a single case, such as EnrollError::Declined{}, without wrapping it in
// EnrollError themselves.
Error enroll_error(EnrollError::Variant v) { return to_error(EnrollError{std::move(v)}); }

Error to_error(RequestError e) {
  std::string text = format_request_error(e);
  return Error::typed(std::move(e), std::move(text));
}

Error refused_error(uint16_t status, const nlohmann::json& body, std::string_view during) {
  // The members are set by position: code from "error", message from "message", and `during`
  // copied into an owned string.
  EnrollError::Refused r{string_member(body, "error"), string_member(body, "message"),
                         std::string(during)};
  if (r.code.empty() && r.message.empty()) {
    // Status 503 with body {} gives code "http_503" and message "HTTP 503", shown as "enrolment
    // refused: HTTP 503 (http_503)".
    r.code = fmt::format("http_{}", status);
    r.message = fmt::format("HTTP {}", status);
  }
  return to_error(EnrollError{std::move(r)});
}

Error unreachable_error(std::string failure) {
  return to_error(EnrollError{EnrollError::Unreachable{std::move(failure)}});
}

}  // namespace zodazador::enroll
