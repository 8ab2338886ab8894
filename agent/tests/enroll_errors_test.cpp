/*
 * Checks that enrolment and request errors render as fixed user-facing texts, keep stable variant
 * indices, and can still be found once wrapped in the general Error type. The tests cover the
 * formatters, `to_error`, `refused_error` built from a portal status and JSON body, context chains
 * over a payload, `unlink::forbidden_error`, and `debug_text`. Most tests loop over a table of
 * cases. `SCOPED_TRACE` tags each failure with the case's expected text, so a broken row can be
 * told apart from the others.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agent/src/enroll/errors.hpp"
#include "agent/src/unlink/errors.hpp"

namespace zodazador::enroll {
namespace {

using E = EnrollError;
using R = RequestError;

TEST(EnrollErrors, TextsAndVariantNumbers) {
  // The middle column fixes each alternative's position in EnrollError, so reordering the
  // alternatives fails here even when every text still matches.
  const std::tuple<E, size_t, std::string> cases[] = {
      {E{E::AlreadyEnrolled{"Office PC", "ab12"}}, 0,
       "this machine is already enrolled as \"Office PC\" (ab12); use --force to enrol again"},
      {E{E::Refused{"forbidden", "", "enrolment"}}, 1, "enrolment refused: forbidden"},
      {E{E::Unreachable{"Couldn't connect to server"}}, 2,
       "portal unreachable: Couldn't connect to server"},
      {E{E::SecondFactorRejected{}}, 3, "the two-factor code was not accepted"},
      {E{E::NoDatabase{}}, 4, "this account has no database it may enrol agents into"},
      {E{E::Cancelled{}}, 5, "enrolment cancelled"},
      {E{E::Declined{}}, 6, "the administrator did not confirm the link; nothing was saved"},
      {E{E::TooManyLinks{}}, 7,
       "this computer is already linked to 8 databases; remove one of them first"},
      {E{E::SignInRequired{}}, 8,
       "removing a link needs a sign-in of an owner or administrator of its database"},
  };
  for (const auto& [error, index, text] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(error.index(), index);
    EXPECT_EQ(format_enroll_error(error), text);
    // With no context added, the wrapped Error prints exactly what `format_enroll_error` gives.
    EXPECT_EQ(to_error(error).to_string(), text);
  }
}

TEST(EnrollErrors, RefusedDetailJoinsMessageAndCode) {
  // Columns are code, message, during and expected text. A message and a code print as "message
  // (code)", either one alone prints by itself, and with both empty the text stops right after
  // "refused: ".
  const std::tuple<std::string, std::string, std::string, std::string> cases[] = {
      {"bad_code", "The code has expired", "link", "link refused: The code has expired (bad_code)"},
      {"", "The code has expired", "sign-in", "sign-in refused: The code has expired"},
      {"bad_code", "", "removal", "removal refused: bad_code"},
      {"", "", "enrolment", "enrolment refused: "},
  };
  for (const auto& [code, message, during, text] : cases) {
    EXPECT_EQ(format_enroll_error(E{E::Refused{code, message, during}}), text);
  }
}

TEST(EnrollErrors, RefusedFromPortalReply) {
  using nlohmann::json;
  struct Case {
    uint16_t status;
    json body;
    std::string during;
    E expected;
    std::string text;
  };
  // A non-empty string member is used as given. Only when neither "error" nor "message" gives one
  // does the status fill both, e.g. 502 becomes code "http_502" and message "HTTP 502". The 503
  // and 200 rows show that the status is ignored whenever either member is present.
  const Case cases[] = {
      {403,
       json{{"error", "forbidden"}},
       "enrolment",
       E{E::Refused{"forbidden", "", "enrolment"}},
       "enrolment refused: forbidden"},
      // A server error with nothing said of the portal's own is refused in the status's words.
      {500,
       json(nullptr),
       "sign-in",
       E{E::Refused{"http_500", "HTTP 500", "sign-in"}},
       "sign-in refused: HTTP 500 (http_500)"},
      {503,
       json{{"error", "maintenance"}},
       "enrolment",
       E{E::Refused{"maintenance", "", "enrolment"}},
       "enrolment refused: maintenance"},
      {400,
       json{{"error", "invalid_code"}, {"message", "Unknown code"}},
       "link",
       E{E::Refused{"invalid_code", "Unknown code", "link"}},
       "link refused: Unknown code (invalid_code)"},
      {409,
       json{{"message", "Name taken"}},
       "link",
       E{E::Refused{"", "Name taken", "link"}},
       "link refused: Name taken"},
      // Members that are not strings count as absent; so does a body that is not an object.
      {502,
       json{{"error", 7}, {"message", json::array()}},
       "removal",
       E{E::Refused{"http_502", "HTTP 502", "removal"}},
       "removal refused: HTTP 502 (http_502)"},
      {404,
       json::array({"error", "x"}),
       "enrolment",
       E{E::Refused{"http_404", "HTTP 404", "enrolment"}},
       "enrolment refused: HTTP 404 (http_404)"},
      {401,
       json{{"error", ""}, {"message", ""}},
       "sign-in",
       E{E::Refused{"http_401", "HTTP 401", "sign-in"}},
       "sign-in refused: HTTP 401 (http_401)"},
      {200,
       json{{"error", ""}, {"message", "odd"}},
       "link",
       E{E::Refused{"", "odd", "link"}},
       "link refused: odd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Error err = refused_error(c.status, c.body, c.during);
    EXPECT_EQ(err.to_string(), c.text);
    // `find<E>` yields a pointer to the EnrollError payload, or null when the Error carries none.
    const E* e = err.find<E>();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(*e, c.expected);
  }
}

TEST(EnrollErrors, HelpersAndPayloadUnderContext) {
  // `context` puts "enrol with code: " in front of the text, but the payload under it can still be
  // found.
  Error unreachable = unreachable_error("Timeout was reached").context("enrol with code");
  EXPECT_EQ(unreachable.to_string(), "enrol with code: portal unreachable: Timeout was reached");
  ASSERT_NE(unreachable.find<E>(), nullptr);
  EXPECT_EQ(*unreachable.find<E>(), E{E::Unreachable{"Timeout was reached"}});
  // Lookup is by payload type: an Unreachable EnrollError is not found as a RequestError.
  EXPECT_EQ(unreachable.find<R>(), nullptr);

  // The removal refusal from the unlink side is an ordinary Refused with code "remove_forbidden"
  // and during "removal". Enrolment code can therefore match it without knowing the unlink types.
  Error forbidden = unlink::forbidden_error("Only owners may remove agents");
  EXPECT_EQ(forbidden.to_string(),
            "removal refused: Only owners may remove agents (remove_forbidden)");
  ASSERT_NE(forbidden.find<E>(), nullptr);
  E expected{E::Refused{"remove_forbidden", "Only owners may remove agents", "removal"}};
  EXPECT_EQ(*forbidden.find<E>(), expected);

  // Two layers of context still leave the RequestError reachable, along with its `what` field.
  Error request = to_error(R{R::Invalid{"allow"}}).context("check request").context("pipe");
  ASSERT_NE(request.find<R>(), nullptr);
  EXPECT_EQ(request.find<R>()->get<R::Invalid>()->what, "allow");
  EXPECT_EQ(request.find<E>(), nullptr);
}

TEST(RequestErrors, Texts) {
  // Columns are the error, its expected variant index and its text.
  const std::tuple<R, size_t, std::string> cases[] = {
      {R{R::Malformed{}}, 0, "the enrolment request is not valid JSON of the expected shape"},
      {R{R::Unsupported{2}}, 1, "the enrolment request has version 2; this agent reads version 1"},
      {R{R::Unsupported{UINT64_MAX}}, 1,
       "the enrolment request has version 18446744073709551615; this agent reads version 1"},
      {R{R::Invalid{"allow"}}, 2, "the enrolment request is incomplete: allow"},
  };
  for (const auto& [error, index, text] : cases) {
    EXPECT_EQ(error.index(), index);
    EXPECT_EQ(format_request_error(error), text);
    // For an Error with no context, `cause()` equals the formatted request text.
    EXPECT_EQ(to_error(error).cause(), text);
  }
}

TEST(EnrollErrors, DebugFormNamesVariantAndFields) {
  // Variants with fields print as `Name { field: "value", ... }`, with quotes and backslashes
  // escaped. A single payload prints as `Name(value)`, with numbers unquoted, and a variant
  // without fields prints as its bare name.
  EXPECT_EQ(debug_text(E{E::Refused{"c", "say \"no\"", "link"}}),
            R"(Refused { code: "c", message: "say \"no\"", during: "link" })");
  EXPECT_EQ(debug_text(E{E::AlreadyEnrolled{"pc", "ab"}}),
            R"(AlreadyEnrolled { name: "pc", agent_id: "ab" })");
  EXPECT_EQ(debug_text(E{E::Unreachable{"x\\y"}}), R"(Unreachable("x\\y"))");
  EXPECT_EQ(debug_text(E{E::TooManyLinks{}}), "TooManyLinks");
  EXPECT_EQ(debug_text(R{R::Unsupported{3}}), "Unsupported(3)");
  EXPECT_EQ(debug_text(R{R::Invalid{"mode"}}), R"(Invalid("mode"))");
}

}  // namespace
}  // namespace zodazador::enroll
