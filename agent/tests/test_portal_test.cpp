// The test portal's own checks, which every portal test relies on to catch a faulty request, and
// the test portal run as a program of its own, as end-to-end runs use it.

#include "testing/portal/test_portal.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cctype>
#include <fstream>

#include "agent/src/portal/client.hpp"
#include "agent/src/portal/signed.hpp"
#include "agent/tests/portal_fixture.hpp"
#include "base/src/codec.hpp"
#include "base/src/crypto.hpp"
#include "testing/support/child.hpp"
#include "testing/support/temp_dir.hpp"

namespace zodazador::test {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Each Signer makes its own fresh key pair, so two Signers never share an id; `id` is the hex of
// the public key and stands as the agent_id that check_request verifies signatures against.
struct Signer {
  Seed seed = *crypto::generate_seed();
  std::string id = hex::encode(*crypto::public_key(seed));

  // Signs the raw bytes of `text` as given, with no terminator added, and returns the signature
  // hex-encoded, as the request bodies carry it in "sig".
  std::string sign(std::string_view text) const {
    auto sig =
        crypto::sign(seed, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    return hex::encode(*sig);
  }
};

std::string upper(std::string s) {
  // The cast to unsigned char keeps std::toupper defined for bytes above 127; the "upper-case
  // signature" case relies on this changing the signature's hex letters so the check refuses it.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Builds the POST that check_request accepts apart from its body: this user agent and content type
// pass, while BodiesHeadersAndMembers shows that "curl/7.88" is refused with 400; `bearer` adds
// the "Bearer tok" that /api/link/enroll-token needs.
RecordedRequest request(std::string path, std::string body, bool bearer = false) {
  RecordedRequest r;
  r.method = "POST";
  r.path = std::move(path);
  r.headers.emplace("user-agent", "zodazador-agent/1.2.3");
  r.headers.emplace("content-type", "application/json; charset=utf-8");
  if (bearer) r.headers.emplace("authorization", "Bearer tok");
  r.body = std::move(body);
  return r;
}

// The signed text is "zodazador-hb|<id>|<ts>", then "|relay" when a relay is sent, then "|<relay
// or empty>|<sha256 hex of sessions_json>" when sessions are sent. For example, sessions without a
// relay sign hb + "||" + digest. Unlink signs "zodazador-unlink|<id>|<ts>".
TEST(TestPortalChecks, SignedRequestsAreVerifiedAgainstTheAgentId) {
  Signer agent, other;
  const std::string sessions = R"([{"user":"ann"}])";
  // The digest covers the exact sessions text, so replacing "ann" with "bob" after signing must
  // fail to verify.
  const std::string digest = hex::encode(crypto::sha256(sessions));
  const std::string hb = "zodazador-hb|" + agent.id + "|1700000000";
  auto heartbeat = [&](std::string sig, nlohmann::json extra = nlohmann::json::object()) {
    nlohmann::json b = {{"agent_id", agent.id},
                        {"ts", 1700000000u},
                        {"sig", std::move(sig)},
                        {"version", "1.2.3"},
                        {"os", "linux"}};
    // update() adds or overwrites members of the base body, so `extra` can only add "relay" or
    // "sessions_json" here; the two-space dump matches the layout the body checks require.
    b.update(extra);
    return request("/api/link/heartbeat", b.dump(2));
  };
  auto unlink = [&](std::string sig) {
    nlohmann::json b = {{"agent_id", agent.id}, {"ts", 1700000000u}, {"sig", std::move(sig)}};
    return request("/api/link/unlink", b.dump(2));
  };
  struct Case {
    const char* what;
    RecordedRequest request;
    bool good;
  };
  const Case cases[] = {
      {"three fields", heartbeat(agent.sign(hb)), true},
      {"four fields", heartbeat(agent.sign(hb + "|r"), {{"relay", "r"}}), true},
      {"five fields, no relay",
       heartbeat(agent.sign(hb + "||" + digest), {{"sessions_json", sessions}}), true},
      {"five fields",
       heartbeat(agent.sign(hb + "|r|" + digest), {{"relay", "r"}, {"sessions_json", sessions}}),
       true},
      {"another key", heartbeat(other.sign(hb)), false},
      {"relay not signed", heartbeat(agent.sign(hb), {{"relay", "r"}}), false},
      {"sessions signed as four fields",
       heartbeat(agent.sign(hb + "|"), {{"sessions_json", sessions}}), false},
      {"sessions changed after signing",
       heartbeat(agent.sign(hb + "||" + digest), {{"sessions_json", R"([{"user":"bob"}])"}}),
       false},
      {"unlink", unlink(agent.sign("zodazador-unlink|" + agent.id + "|1700000000")), true},
      {"unlink signed as a heartbeat", unlink(agent.sign(hb)), false},
      {"upper-case signature",
       unlink(upper(agent.sign("zodazador-unlink|" + agent.id + "|1700000000"))), false},
  };
  for (const Case& c : cases) {
    CheckOutcome out = check_request(c.request);
    if (c.good) {
      EXPECT_THAT(out.problems, IsEmpty()) << c.what;
      EXPECT_FALSE(out.refusal) << c.what;
    } else {
      // ASSERT stops the whole test at the first bad case that is accepted, because the refusal is
      // dereferenced below.
      ASSERT_TRUE(out.refusal) << c.what;
      EXPECT_EQ(out.refusal->status, 401) << c.what;
      EXPECT_EQ(nlohmann::json::parse(out.refusal->body)["error"], "invalid_signature") << c.what;
      EXPECT_THAT(out.problems, ::testing::Contains(HasSubstr("does not verify"))) << c.what;
    }
  }
}

TEST(TestPortalChecks, BodiesHeadersAndMembers) {
  // Sixty-four lower-case hex characters are the accepted form of public_key_hex; the same length
  // in upper case is refused further down.
  std::string key(64, 'a');
  nlohmann::json good = {{"public_key_hex", key},
                         {"hostname", "h"},
                         {"os", "linux"},
                         {"version", "1.2.3"},
                         {"code", "ABC"}};
  // nlohmann::json keeps its members in a sorted map, so `good` always dumps sorted; ordered_json
  // keeps insertion order, which gives the "unsorted" case keys that are out of order.
  nlohmann::ordered_json unsorted = {{"version", "1.2.3"},
                                     {"code", "ABC"},
                                     {"public_key_hex", key},
                                     {"hostname", "h"},
                                     {"os", "linux"}};
  // `with` overwrites or adds members of `good`, and `without` drops one; both return two-space
  // dumps, so each case differs from `good` in a single way only.
  auto with = [&](nlohmann::json change) {
    nlohmann::json b = good;
    b.update(change);
    return b.dump(2);
  };
  auto without = [&](const char* member) {
    nlohmann::json b = good;
    b.erase(member);
    return b.dump(2);
  };
  RecordedRequest wrong_agent = request("/api/link/enroll", good.dump(2));
  wrong_agent.headers.find("user-agent")->second = "curl/7.88";
  // enroll-token takes name and mode instead of code; without an authorization header it is
  // refused with 401, and the same body with a bearer token is accepted.
  RecordedRequest token_request =
      request("/api/link/enroll-token", nlohmann::json{{"public_key_hex", key},
                                                       {"hostname", "h"},
                                                       {"os", "linux"},
                                                       {"version", "1.2.3"},
                                                       {"name", "n"},
                                                       {"mode", "self"}}
                                            .dump(2));
  RecordedRequest with_token = token_request;
  with_token.headers.emplace("authorization", "Bearer tok");

  struct Case {
    const char* what;
    RecordedRequest request;
    int status;  // 0: accepted
    std::string problem;
  };
  const Case cases[] = {
      {"good", request("/api/link/enroll", good.dump(2)), 0, ""},
      {"compact", request("/api/link/enroll", good.dump()), 400, "two-space"},
      {"four-space", request("/api/link/enroll", good.dump(4)), 400, "two-space"},
      {"unsorted", request("/api/link/enroll", unsorted.dump(2)), 400, "sorted"},
      {"duplicate member",
       request("/api/link/enroll", "{\n  \"code\": \"A\",\n  \"code\": \"B\"\n}"), 400,
       "not a JSON object"},
      {"missing member", request("/api/link/enroll", without("code")), 400, "code missing"},
      {"wrong type", request("/api/link/enroll", with({{"hostname", 5}})), 400,
       "hostname has the wrong type"},
      {"unexpected member", request("/api/link/enroll", with({{"extra", 1}})), 400,
       "unexpected member extra"},
      {"code not trimmed", request("/api/link/enroll", with({{"code", " ABC"}})), 400, "trimmed"},
      {"key not lower hex",
       request("/api/link/enroll", with({{"public_key_hex", std::string(64, 'A')}})), 400,
       "public_key_hex"},
      {"user agent", wrong_agent, 400, "user agent"},
      {"no bearer", token_request, 401, "no bearer token"},
      {"bearer", with_token, 0, ""},
  };
  for (const Case& c : cases) {
    CheckOutcome out = check_request(c.request);
    if (c.status == 0) {
      EXPECT_THAT(out.problems, IsEmpty()) << c.what;
      EXPECT_FALSE(out.refusal) << c.what;
    } else {
      ASSERT_TRUE(out.refusal) << c.what;
      EXPECT_EQ(out.refusal->status, c.status) << c.what;
      EXPECT_THAT(out.problems, ::testing::Contains(HasSubstr(c.problem))) << c.what;
    }
  }
}

// As a portal does, the test portal answers "conflict" to an enrolment that offers the agent of
// another database, keeping the script's reply for the next request, and lets the key go once a
// signed unlink removed its agent. A faulty portal that enrols it anyway is there when asked for.
TEST(TestPortalEnrolments, AnotherDatabasesAgentIsAConflictUntilItIsUnlinked) {
  auto portal = start_trusted_portal();
  ASSERT_TRUE(portal);
  portal::Portal client =
      portal::make_client(portal->url(), {std::chrono::seconds(5), portal->ca_file()});
  Signer a, b;
  // The status of the answer to an enrolment offering `key`, and the database it names.
  auto post = [&](const Signer& key) -> std::pair<int, nlohmann::json> {
    portal::PortalAnswer answer = portal::post_json(client, "/api/link/enroll",
                                                    {{"public_key_hex", key.id},
                                                     {"hostname", "h"},
                                                     {"os", "linux"},
                                                     {"version", "1.2.3"},
                                                     {"code", "C"}});
    // A transport failure gives status 0 together with the failure text, so any expected HTTP
    // status fails and shows the reason.
    if (!answer.reply()) return {0, answer.failure()->text};
    // A reply without database_id yields a null json, not a throw.
    return {answer.reply()->status, answer.reply()->body.value("database_id", nlohmann::json())};
  };
  auto enrol = [&](const Signer& key, uint64_t database) {
    // The script must be set before each post; the reply offers the key for `database`.
    portal->script("/api/link/enroll",
                   ScriptedReply::enrol_offered_key({{"database_id", database}, {"name", "n"}}));
    return post(key).first;
  };
  // Key a with 21 links, links again with 21, and gets a conflict with 22; the 22 reply that was
  // not used then answers key b, which is why b's post needs no script of its own.
  EXPECT_EQ(enrol(a, 21), 200);
  EXPECT_EQ(enrol(a, 21), 200) << "the same database links the same agent again";
  EXPECT_EQ(enrol(a, 22), 409);
  EXPECT_EQ(post(b), std::make_pair(200, nlohmann::json(22))) << "the answer for 22 stayed";

  portal->script("/api/link/unlink", ScriptedReply::json(200, nlohmann::json::object()));
  // The unlink is signed with a's seed and answered by the scripted 200; after it, a's key may
  // enrol with 22.
  ASSERT_TRUE(portal::send_unlink(client, a.seed, a.id));
  EXPECT_EQ(enrol(a, 22), 200) << "an unlinked agent's key is free";

  // This makes the portal misbehave on purpose: a is now held by database 22, yet enrolment into
  // 23 still returns 200.
  portal->enrol_keys_of_other_databases(true);
  EXPECT_EQ(enrol(a, 23), 200);
  finish_trusted_portal(portal);
}

// The program: started with a script, it prints its URL, answers from the script, writes the
// authority's certificate and every request out, and ends cleanly on SIGTERM.
TEST(TestPortalProgram, ServesAScriptStandalone) {
  clear_proxies();
  TempDir dir;
  // The replies for a path are listed in order (enroll gets 201 {"ok":true} once), while defaults
  // answer a path whose list is used up or absent; unlink's default is 200 with an empty raw body.
  put_file(dir / "script.json",
           R"({"replies": {"/api/link/enroll": [{"status": 201, "body": {"ok": true}}]},
               "defaults": {"/api/link/unlink": {"status": 200, "raw": ""}}})");
  std::string script = (dir / "script.json").string(), ca = (dir / "ca.pem").string(),
              record = (dir / "record.jsonl").string();
  Child program({ZZ_TEST_PORTAL, "--script", script, "--ca-out", ca, "--record", record});
  ASSERT_TRUE(program.started());
  // The first line the program prints must be its URL, an https address on loopback.
  std::optional<std::string> url = program.line();
  ASSERT_TRUE(url) << "the program printed no URL";
  EXPECT_THAT(*url, ::testing::StartsWith("https://127.0.0.1:"));

  // The client trusts the CA certificate that the program wrote through --ca-out.
  portal::Portal p =
      portal::make_client(*url, {std::chrono::seconds(5), std::filesystem::path(ca)});
  portal::PortalAnswer enrolled = portal::post_json(p, "/api/link/enroll",
                                                    {{"public_key_hex", std::string(64, 'a')},
                                                     {"hostname", "h"},
                                                     {"os", "linux"},
                                                     {"version", "1.2.3"},
                                                     {"code", "ABC"}});
  // Signed by nobody: refused, and the problem recorded.
  portal::PortalAnswer unlinked = portal::post_json(
      p, "/api/link/unlink",
      {{"agent_id", std::string(64, 'a')}, {"ts", 1}, {"sig", std::string(128, '0')}});

  // Stopping the program before reading the record ensures both requests are written out and that
  // a clean exit can be checked.
  int status = program.stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  ASSERT_TRUE(enrolled.reply()) << enrolled.failure()->text;
  EXPECT_EQ(enrolled.reply()->status, 201);
  EXPECT_EQ(enrolled.reply()->body, nlohmann::json({{"ok", true}}));
  ASSERT_TRUE(unlinked.reply()) << unlinked.failure()->text;
  // The unlink default is 200, yet the answer is 401: a failed signature check overrides the
  // script.
  EXPECT_EQ(unlinked.reply()->status, 401);

  std::ifstream lines(record);
  std::vector<nlohmann::json> recorded;
  // The record holds one JSON object per line, in the order the requests came in.
  for (std::string l; std::getline(lines, l);) recorded.push_back(nlohmann::json::parse(l));
  ASSERT_EQ(recorded.size(), 2u);
  EXPECT_EQ(recorded[0]["path"], "/api/link/enroll");
  EXPECT_EQ(recorded[0]["method"], "POST");
  // The recorded body is the text as it was sent, in two-space layout, which is why it contains
  // "code": with a space after the colon and why it shows no problems.
  EXPECT_THAT(recorded[0]["body"].get<std::string>(), HasSubstr("\"code\": \"ABC\""));
  EXPECT_TRUE(recorded[0]["problems"].empty());
  EXPECT_EQ(recorded[1]["path"], "/api/link/unlink");
  EXPECT_FALSE(recorded[1]["problems"].empty());
}

}  // namespace
}  // namespace zodazador::test
