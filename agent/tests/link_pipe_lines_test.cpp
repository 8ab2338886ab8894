// The link pipe's lines: every request line becomes a checked request or its refusal line, byte
// for byte; the service's own lines are compact with sorted keys.

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "agent/src/enroll/errors.hpp"
#include "agent/src/link_pipe/lines.hpp"

namespace zodazador::link_pipe {
namespace {

using R = LinkRequest;

// These overloads render an absent optional as "-", so describe shows which fields the checks left
// unset.
std::string opt(const std::optional<std::string>& s) { return s ? *s : "-"; }
std::string opt(std::optional<uint64_t> n) { return n ? std::to_string(*n) : "-"; }
std::string opt(std::optional<files::BindingMode> m) {
  return m ? std::string(files::mode_text(*m)) : "-";
}

// A short form of a checked request that names every field the checks shape.
std::string describe(const LinkRequest& r) {
  // get<T> gives a pointer to the matching alternative or null, and each kind is tried in turn.
  // Any request not matched by the earlier branches is treated as Remove.
  if (auto* c = r.get<R::Code>()) return fmt::format("code[{}]", c->code.view());
  if (auto* l = r.get<R::Login>()) {
    return fmt::format("login[{}|{}|{}|{}|{}|{}]", l->email, l->password.view(), opt(l->name),
                       opt(l->mode), fmt::join(l->allow, ","), opt(l->database_id));
  }
  if (auto* p = r.get<R::Provider>()) {
    return fmt::format("provider[{}|{}|{}|{}|{}|{}]", p->code.view(), p->verifier.view(),
                       opt(p->name), opt(p->mode), fmt::join(p->allow, ","), opt(p->database_id));
  }
  if (r.get<R::List>()) return "list";
  if (auto* g = r.get<R::Logging>()) return fmt::format("logging[{}]", g->on);
  if (auto* s = r.get<R::StartStop>()) return fmt::format("startstop[{}]", s->online);
  const auto* m = r.get<R::Remove>();
  // A removal carries account sign-in, a provider code with its verifier, or no auth at all, and
  // each gets its own spelling.
  if (auto* a = std::get_if<RemoveAuth::Account>(&m->auth.value)) {
    return fmt::format("remove[{}|account {} {}]", m->agent_id, a->email, a->password.view());
  }
  if (auto* p = std::get_if<RemoveAuth::Provider>(&m->auth.value)) {
    return fmt::format("remove[{}|provider {} {}]", m->agent_id, p->code.view(),
                       p->verifier.view());
  }
  return fmt::format("remove[{}|none]", m->agent_id);
}

// The request's checked form, or the exact final line of its refusal.
std::string outcome(std::string_view line) {
  // A parsed request and a refusal both become plain strings here, so one table can hold both
  // outcomes.
  auto r = parse_request(line);
  if (r) return describe(*r);
  return line_text(link_pipe::error_answer(r.error()));
}

// Builds the expected bad_request line with keys in alphabetical order and a trailing newline. The
// braces are doubled for fmt. The message is inserted without escaping, so it must hold no quote
// or backslash.
std::string refusal(std::string_view message) {
  return fmt::format(R"({{"error":"bad_request","message":"{}","ok":false,"type":"done"}})",
                     message) +
         "\n";
}
// Every field-level refusal shares this prefix, followed by the name of the field or rule that
// failed.
std::string incomplete(std::string_view what) {
  return refusal(fmt::format("the enrolment request is incomplete: {}", what));
}
// A single refusal covers every line that is not one JSON object of the expected types.
const std::string kMalformed =
    refusal("the enrolment request is not valid JSON of the expected shape");

// The table shows that 64 lowercase characters pass as an agent id, while 63 with one uppercase
// letter are refused.
const std::string kId(64, 'a');
// A 43-character verifier sits within the accepted range. The table refuses 42 and 129 characters,
// and accepts 128.
const std::string kVerifier(43, 'v');

struct Case {
  std::string line;
  std::string expected;
};

// The email and password are padded with spaces so the table can show that the email is trimmed
// and the password is not. extra is spliced in before the closing brace, so it must start with a
// comma.
std::string login(std::string extra) {
  return R"({"v":1,"method":"login","email":" a@b.c ","password":" pw ")" + extra + "}";
}
// The code " c1 " keeps its spaces in the checked request, unlike the code method's code, which is
// trimmed.
std::string provider(std::string extra) {
  return R"({"v":1,"method":"provider","code":" c1 ","verifier":")" + kVerifier + "\"" + extra +
         "}";
}
// Builds a removal of kId, with extra holding any auth fields and starting with a comma.
std::string remove(std::string extra) {
  return R"({"v":1,"method":"remove","agent_id":")" + kId + "\"" + extra + "}";
}

TEST(LinkPipeLines, RequestLinesBecomeRequestsOrRefusalLines) {
  // Shows that a code of 200 characters is accepted once surrounding spaces are trimmed, while 201
  // is refused.
  const std::string code200(200, 'k');
  // Shows that a password of 1024 characters passes, spaces included, and that one more character
  // is refused, so the limit counts the untrimmed text.
  const std::string pw1024 = " " + std::string(1022, 'p') + " ";
  // The table shows several rules. Surrounding whitespace and CRLF are tolerated, but trailing
  // text, a duplicated key, an unknown key or a wrong type is malformed. The method word is
  // case-sensitive. A key that another method uses is refused, or ignored when null, depending on
  // the key. An overlong name or mode word is dropped, while a mode differing only in case is
  // refused. Gateway mode needs at least one valid allow rule, and blank entries are skipped. A
  // removal's auth must be exactly complete account fields or provider fields.
  const std::vector<Case> cases = {
      // Framing and shape.
      {R"({"v":1,"method":"list"})", "list"},
      {" \t{\"v\":1,\"method\":\"list\"} \r\n", "list"},
      {R"({"v":2,"method":"list"})",
       refusal("the enrolment request has version 2; this agent reads version 1")},
      {R"({"v":1,"method":"list","extra":1})", kMalformed},
      {R"({"v":1,"method":"list","name":"x"})", "list"},
      {R"({"v":1,"method":"list","code":null})", "list"},
      {R"({"v":1,"method":"list","email":"a@b"})",
       incomplete("a list request carries nothing else")},
      {R"({"v":1,"method":"list","v":1})", kMalformed},
      {R"({"v":1,"method":"list"} x)", kMalformed},
      {R"({"v":1,"method":"list")", kMalformed},
      {"not json", kMalformed},
      {"", kMalformed},
      {R"([{"v":1,"method":"list"}])", kMalformed},
      {R"({"method":"list"})", kMalformed},
      {R"({"v":null,"method":"list"})", kMalformed},
      {R"({"v":1.0,"method":"list"})", kMalformed},
      {R"({"v":-1,"method":"list"})", kMalformed},
      {R"({"v":"1","method":"list"})", kMalformed},
      {R"({"v":1,"method":null})", kMalformed},
      {R"({"v":1,"method":"list","force":null})", kMalformed},
      {R"({"v":1,"method":"list","force":true})", "list"},
      {R"({"v":1,"method":"list","database_id":"7"})", kMalformed},
      {R"({"v":1,"method":"list","allow":[1]})", kMalformed},
      {R"({"v":1,"method":"LIST"})", incomplete("method")},
      // Code.
      {R"({"v":1,"method":"code","code":"  )" + code200 + "  \"}", "code[" + code200 + "]"},
      {R"({"v":1,"method":"code","code":")" + code200 + "k\"}", incomplete("code")},
      {R"({"v":1,"method":"code","code":"   "})", incomplete("code")},
      {R"({"v":1,"method":"code"})", incomplete("code")},
      {R"({"v":1,"method":"code","code":"c","email":"a@b"})",
       incomplete("a code request carries no account")},
      // Login.
      {login(""), "login[a@b.c| pw |-|-||-]"},
      {R"({"v":1,"method":"login","email":"a@b","password":")" + pw1024 + "\"}",
       "login[a@b|" + pw1024 + "|-|-||-]"},
      {R"({"v":1,"method":"login","email":"a@b","password":")" + pw1024 + "p\"}",
       incomplete("password")},
      {R"({"v":1,"method":"login","email":"a@b","password":""})", incomplete("password")},
      {R"({"v":1,"method":"login","email":"a@b"})", incomplete("password")},
      {R"({"v":1,"method":"login","email":"  ","password":"x"})", incomplete("email")},
      {login(R"(,"mode":" self ","name":" desk ","database_id":7)"),
       "login[a@b.c| pw |desk|self||7]"},
      {login(R"(,"mode":"selfselfselfselfs")"), "login[a@b.c| pw |-|-||-]"},
      {login(R"(,"mode":"Self")"), incomplete("mode")},
      {login(R"(,"name":")" + std::string(101, 'n') + "\""), "login[a@b.c| pw |-|-||-]"},
      {login(R"(,"mode":"gateway")"), incomplete("allow")},
      {login(R"(,"mode":"gateway","allow":["  "])"), incomplete("allow")},
      {login(R"(,"mode":"self","allow":["10.0.0.0/24"])"), incomplete("allow")},
      {login(R"(,"mode":"gateway","allow":[" 10.0.0.0/24:22/tcp ",""])"),
       "login[a@b.c| pw |-|gateway|10.0.0.0/24:22/tcp|-]"},
      {login(R"(,"mode":"gateway","allow":["no such rule"])"), incomplete("allow")},
      // Provider.
      {provider(""), "provider[ c1 |" + kVerifier + "|-|-||-]"},
      {provider(R"(,"password":"x")"), incomplete("a provider request carries no password")},
      {R"({"v":1,"method":"provider","code":"   ","verifier":")" + kVerifier + "\"}",
       incomplete("code")},
      {R"({"v":1,"method":"provider","code":")" + std::string(513, 'c') + "\",\"verifier\":\"" +
           kVerifier + "\"}",
       incomplete("code")},
      {R"({"v":1,"method":"provider","code":"c","verifier":")" + std::string(42, 'v') + "\"}",
       incomplete("verifier")},
      {R"({"v":1,"method":"provider","code":"c","verifier":")" + std::string(129, 'v') + "\"}",
       incomplete("verifier")},
      {R"({"v":1,"method":"provider","code":"c","verifier":")" + std::string(42, 'v') + "+\"}",
       incomplete("verifier")},
      {R"({"v":1,"method":"provider","code":"c","verifier":")" + std::string(128, 'v') + "\"}",
       "provider[c|" + std::string(128, 'v') + "|-|-||-]"},
      {provider(R"(,"mode":"gateway")"), incomplete("allow")},
      // Logging, online, offline.
      {R"({"v":1,"method":"logging","on":true})", "logging[true]"},
      {R"({"v":1,"method":"logging","on":null})", incomplete("on")},
      {R"({"v":1,"method":"logging","on":"yes"})", kMalformed},
      {R"({"v":1,"method":"logging","on":false,"agent_id":"x"})",
       incomplete("a logging request carries nothing else")},
      {R"({"v":1,"method":"online"})", "startstop[true]"},
      {R"({"v":1,"method":"offline"})", "startstop[false]"},
      {R"({"v":1,"method":"offline","verifier":"x"})",
       incomplete("a start or stop request carries nothing else")},
      // Remove.
      {remove(""), "remove[" + kId + "|none]"},
      {remove(R"(,"email":" o@b ","password":" pw ")"), "remove[" + kId + "|account o@b  pw ]"},
      {remove(R"(,"code":"c","verifier":")" + kVerifier + "\""),
       "remove[" + kId + "|provider c " + kVerifier + "]"},
      {remove(R"(,"email":"o@b","code":"c")"), incomplete("auth")},
      {remove(R"(,"email":"o@b","password":"p","verifier":")" + kVerifier + "\""),
       incomplete("auth")},
      {remove(R"(,"email":"o@b")"), incomplete("auth")},
      {remove(R"(,"password":"p")"), incomplete("auth")},
      {remove(R"(,"email":"   ","password":"p")"), incomplete("auth")},
      {remove(R"(,"verifier":")" + kVerifier + "\""), incomplete("auth")},
      {remove(R"(,"code":"c")"), incomplete("auth")},
      {remove(R"(,"code":"c","verifier":"short")"), incomplete("auth")},
      {R"({"v":1,"method":"remove","agent_id":")" + std::string(63, 'a') + "A\"}",
       incomplete("agent_id")},
      {R"({"v":1,"method":"remove"})", incomplete("agent_id")},
  };
  // Printing the line with each failure identifies which row differs.
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(c.line), c.expected) << c.line;
  }
}

TEST(LinkPipeLines, ServiceLinesAreCompactWithSortedKeys) {
  // The busy refusal is compact, with no spaces, and its keys sorted alphabetically.
  EXPECT_EQ(line_text(busy_line()),
            "{\"error\":\"busy\",\"message\":\"another request from this session is still "
            "running\",\"ok\":false,\"type\":\"done\"}\n");
  // Keys added after done_ok are sorted in among ok and type, whatever order they were inserted
  // in.
  nlohmann::json ok = done_ok();
  ok["removed"] = "x";
  ok["portal_error"] = "p";
  ok["portal"] = "not_told";
  EXPECT_EQ(line_text(ok),
            R"({"ok":true,"portal":"not_told","portal_error":"p","removed":"x","type":"done"})"
            "\n");
  // Text from the system that is not UTF-8 is replaced, never thrown over.
  EXPECT_EQ(line_text(done_refusal("failed", "read /tmp/\xff: gone")),
            "{\"error\":\"failed\",\"message\":\"read /tmp/\xEF\xBF\xBD: gone\",\"ok\":false,"
            "\"type\":\"done\"}\n");
}

// Errors are mapped to final lines. An enrolment error keeps its own code and message, with added
// context dropped, as the "remove" context shows. A plain Error becomes "failed" with its context
// chain as the message.
TEST(LinkPipeLines, FailuresBecomeTheirFinalLines) {
  using enroll::EnrollError;
  struct Row {
    Error error;
    std::string expected;
  };
  std::vector<Row> rows;
  rows.push_back(
      {enroll::to_error(EnrollError{EnrollError::Refused{"remove_forbidden", "no", "removal"}})
           .context("remove"),
       R"({"error":"remove_forbidden","message":"no","ok":false,"type":"done"})"});
  rows.push_back(
      {enroll::to_error(EnrollError{EnrollError::TooManyLinks{}}),
       R"({"error":"too_many_links","message":"this computer is already linked to 8 databases; remove one of them first","ok":false,"type":"done"})"});
  rows.push_back(
      {enroll::to_error(EnrollError{EnrollError::Cancelled{}}),
       R"({"error":"cancelled","message":"enrolment cancelled","ok":false,"type":"done"})"});
  rows.push_back(
      {enroll::to_error(EnrollError{EnrollError::SignInRequired{}}),
       R"({"error":"sign_in_required","message":"removing a link needs a sign-in of an owner or administrator of its database","ok":false,"type":"done"})"});
  rows.push_back(
      {enroll::to_error(EnrollError{EnrollError::Unreachable{"timed out"}}),
       R"({"error":"unreachable","message":"portal unreachable: timed out","ok":false,"type":"done"})"});
  rows.push_back(
      {Error("permission denied (os error 13)").context("logging flag"),
       R"x({"error":"failed","message":"logging flag: permission denied (os error 13)","ok":false,"type":"done"})x"});
  // Each expected text lacks the newline, which line_text always appends.
  for (const Row& r : rows) {
    EXPECT_EQ(line_text(link_pipe::error_answer(r.error)), r.expected + "\n");
  }
}

}  // namespace
}  // namespace zodazador::link_pipe
