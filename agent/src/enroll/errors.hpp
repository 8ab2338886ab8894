#pragma once
// The refusals of enrolment, removal and window requests that a user is told about in plain
// words. They travel as typed payloads of Error, so the link pipe can still pick the answer code
// after any number of contexts were added: `err.find<enroll::EnrollError>()`.

#include <cstdint>
#include <iosfwd>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <variant>

#include "base/src/error.hpp"
#include "base/src/sum.hpp"

namespace zodazador::enroll {

// How many bindings one computer may hold.
inline constexpr unsigned kLinkLimit = 8;

// The alternatives of EnrollError.
struct EnrollErrorKinds {
  struct AlreadyEnrolled {
    std::string name;
    std::string agent_id;
    friend bool operator==(const AlreadyEnrolled&, const AlreadyEnrolled&) = default;
  };
  struct Refused {
    std::string code;
    std::string message;
    std::string during;  // "enrolment", "sign-in", "link" or "removal"
    friend bool operator==(const Refused&, const Refused&) = default;
  };
  struct Unreachable {
    std::string text;  // the transport failure
    friend bool operator==(const Unreachable&, const Unreachable&) = default;
  };
  struct SecondFactorRejected {
    friend bool operator==(const SecondFactorRejected&, const SecondFactorRejected&) = default;
  };
  struct NoDatabase {
    friend bool operator==(const NoDatabase&, const NoDatabase&) = default;
  };
  struct Cancelled {
    friend bool operator==(const Cancelled&, const Cancelled&) = default;
  };
  struct Declined {
    friend bool operator==(const Declined&, const Declined&) = default;
  };
  struct TooManyLinks {
    friend bool operator==(const TooManyLinks&, const TooManyLinks&) = default;
  };
  struct SignInRequired {
    friend bool operator==(const SignInRequired&, const SignInRequired&) = default;
  };

  // The alternatives' order is fixed: index() is the variant number callers may rely on.
  using Variant = std::variant<AlreadyEnrolled, Refused, Unreachable, SecondFactorRejected,
                               NoDatabase, Cancelled, Declined, TooManyLinks, SignInRequired>;
};
struct EnrollError : Sum<EnrollErrorKinds> {
  using Sum::Sum;
  friend bool operator==(const EnrollError&, const EnrollError&) = default;
};

// The alternatives of RequestError.
struct RequestErrorKinds {
  struct Malformed {
    friend bool operator==(const Malformed&, const Malformed&) = default;
  };
  struct Unsupported {
    uint64_t version;  // the version the request carried
    friend bool operator==(const Unsupported&, const Unsupported&) = default;
  };
  struct Invalid {
    std::string what;  // the offending field's name, or a short sentence
    friend bool operator==(const Invalid&, const Invalid&) = default;
  };

  using Variant = std::variant<Malformed, Unsupported, Invalid>;
};
struct RequestError : Sum<RequestErrorKinds> {
  using Sum::Sum;
  friend bool operator==(const RequestError&, const RequestError&) = default;
};

// The texts shown to the user.
std::string format_enroll_error(const EnrollError& e);
std::string format_request_error(const RequestError& e);

// The debugging form: the variant name and its fields by name, in order
// (`Refused { code: "x", message: "y", during: "enrolment" }`).
std::string debug_text(const EnrollError& e);
std::string debug_text(const RequestError& e);
std::ostream& operator<<(std::ostream& os, const EnrollError& e);
std::ostream& operator<<(std::ostream& os, const RequestError& e);

// An Error carrying `e`, its message the formatted text.
Error to_error(EnrollError e);
Error to_error(RequestError e);
// The same for one case of EnrollError.
Error enroll_error(EnrollError::Variant v);

// `Refused` from a portal reply that refused: code from the body's "error" string, message from
// its "message" string; when both are empty, "http_{status}" and "HTTP {status}".
Error refused_error(uint16_t status, const nlohmann::json& body, std::string_view during);

// `Unreachable` for a request that got no answer; `failure` is the transport's text.
Error unreachable_error(std::string failure);

}  // namespace zodazador::enroll
