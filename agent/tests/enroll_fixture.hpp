/*
 * Shared setup for enrolment tests. FakeAsker keeps one queue of prepared answers per kind of
 * question, pops from it on each call, and logs what was asked and with which arguments.
 * EnrollTest starts a trusted test portal for each test, gives logout and unlink a default empty
 * success reply, and creates the state root. Helpers build portal replies, read back the keys the
 * portal was offered, and snapshot the state directory so a test can prove nothing on disk
 * changed. `client()` and `snapshot()` rely on `SetUp` having run.
 */
#pragma once
// A state directory and a test portal for enrolment tests, and an Asker that answers from a
// script and records what it was asked.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <map>

#include "agent/src/enroll/enroll.hpp"
#include "agent/tests/files_fixture.hpp"
#include "agent/tests/portal_fixture.hpp"
#include "testing/support/temp_dir.hpp"

namespace zodazador::enroll {

using test::ScriptedReply;

// The portal paths the tests script.
inline constexpr const char* kEnroll = "/api/link/enroll";
inline constexpr const char* kLogin = "/api/login";
inline constexpr const char* kExchange = "/api/oauth/exchange";
inline constexpr const char* kEnrollToken = "/api/link/enroll-token";
inline constexpr const char* kLogout = "/api/logout";
inline constexpr const char* kUnlink = "/api/link/unlink";

// A sign-in's answer holding `token`.
inline ScriptedReply token_reply(std::string token = "tok-1") {
  // The token sits at `session.access_token`. An empty `token` gives the reply the sign-in tests
  // use for "has no token".
  return ScriptedReply::json(200, {{"session", {{"access_token", token}}}});
}

// Each override logs the question first and then pops the front of its own queue. An entry may
// hold an error, such as `cancelled()`, which makes that question fail. A queue that runs dry
// fails with "unexpected question: " and the latest logged question, so a test that prepares too
// few answers names the question it missed.
class FakeAsker : public Asker {
 public:
  std::deque<Result<std::string>> texts;
  std::deque<Result<std::string>> secrets;
  std::deque<Result<size_t>> choices;
  std::deque<Result<std::string>> codes;
  std::deque<Result<size_t>> databases;
  std::deque<Result<bool>> replaces;

  std::vector<std::string> asked;  // every question, in order: the prompt or the operation
  // These record the arguments of each call, one entry per call, in call order.
  std::vector<std::vector<std::string>> options;
  std::vector<bool> again;
  std::vector<std::vector<DatabaseChoice>> offered;
  std::vector<TakenAgent> taken;

  Result<std::string> ask_text(std::string_view prompt) override {
    asked.emplace_back(prompt);
    return next(texts);
  }
  Result<WipedText> ask_secret(std::string_view prompt) override {
    asked.emplace_back(prompt);
    ZZ_TRY(std::string s, next(secrets));
    return WipedText(std::move(s));
  }
  Result<size_t> choose(std::string_view prompt, const std::vector<std::string>& opts) override {
    asked.emplace_back(prompt);
    options.push_back(opts);
    return next(choices);
  }
  Result<WipedText> ask_two_factor(bool a) override {
    // Questions that have no prompt are logged under a fixed label ("two_factor", "database",
    // "name_taken"), which tests match in `asked`.
    asked.emplace_back("two_factor");
    again.push_back(a);
    ZZ_TRY(std::string s, next(codes));
    return WipedText(std::move(s));
  }
  Result<size_t> choose_database(const std::vector<DatabaseChoice>& dbs) override {
    asked.emplace_back("database");
    offered.push_back(dbs);
    return next(databases);
  }
  Result<bool> confirm_replace(const TakenAgent& agent) override {
    asked.emplace_back("name_taken");
    taken.push_back(agent);
    return next(replaces);
  }

 private:
  template <class T>
  Result<T> next(std::deque<Result<T>>& q) {
    // `asked.back()` is valid here only because every caller has logged its question before
    // calling `next`.
    if (q.empty()) return fail("unexpected question: " + asked.back());
    Result<T> r = std::move(q.front());
    q.pop_front();
    return r;
  }
};

// An error entry for an answer queue: the question fails as a user's cancel would, with the
// Cancelled payload that tests look for.
inline std::unexpected<Error> cancelled() {
  return std::unexpected(to_error(EnrollError{EnrollError::Cancelled{}}));
}

class EnrollTest : public files::StateDirTest {
 protected:
  void SetUp() override {
    files::StateDirTest::SetUp();
    portal_ = test::start_trusted_portal();
    // An ASSERT inside `SetUp` stops the test before any body runs against a missing portal.
    ASSERT_TRUE(portal_);
    // A default reply for logout, so tests that end a held token need not prepare one.
    portal_->set_default("/api/logout", ScriptedReply::json(200, nlohmann::json::object()));
    // An enrolment that fails after the portal's answer withdraws the agent it enrolled.
    portal_->set_default(kUnlink, ScriptedReply::json(200, nlohmann::json::object()));
    // Creates the state root up front, so `snapshot()` and the binding files start from an
    // existing, empty directory.
    ASSERT_TRUE(files::ensure_dir(state.root));
  }
  void TearDown() override {
    test::finish_trusted_portal(portal_);
    files::StateDirTest::TearDown();
  }

  portal::Portal client(std::chrono::milliseconds timeout = std::chrono::seconds(5)) const {
    // Builds a fresh client on each call against this portal's URL and CA file. The timeout is 5
    // seconds unless the caller gives one.
    return portal::make_client(portal_->url(), {timeout, portal_->ca_file()});
  }

  // A positive enrolment answer for `agent_id`.
  static nlohmann::json enrolled(const std::string& agent_id, uint64_t database = 7,
                                 nlohmann::json extra = nlohmann::json::object()) {
    // Defaults are database 7, name "office", mode "self" and usable signing keys. `update` lets
    // `extra` override any of these fields or add new ones.
    nlohmann::json j = {{"agent_id", agent_id},
                        {"database_id", database},
                        {"name", "office"},
                        {"mode", "self"},
                        {"signing_keys", test::usable_signing_keys()}};
    j.update(extra);
    return j;
  }
  static ScriptedReply refused(int status, const std::string& code) {
    return ScriptedReply::json(status, {{"error", code}});
  }

  // The key each enrolment request to `path` offered, in order.
  std::vector<std::string> offered_keys(const std::string& path) const {
    std::vector<std::string> out;
    for (const auto& r : portal_->requests(path)) {
      // Reads `public_key_hex` from each request body, one entry per request, in arrival order.
      out.push_back(r.json()["public_key_hex"].get<std::string>());
    }
    return out;
  }

  // Every file under the state directory with its content.
  std::map<std::string, std::string> snapshot() const {
    // Maps each relative path to its file content, or to "<dir>" for a directory. Comparing two
    // snapshots therefore catches any added, removed or changed entry. Iteration errors go into
    // `ec` instead of being thrown.
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(state.root, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      std::string rel = std::filesystem::relative(it->path(), state.root).string();
      // The state lock's file holds nothing: it is there once anyone took the lock.
      if (rel == files::kStateLockFile) continue;
      out[rel] = it->is_regular_file() ? test::get_file(it->path()) : "<dir>";
    }
    return out;
  }

  // "host-1" is the hostname that prompts offer as the default agent name.
  MachineFacts facts_{"host-1", "linux", "1.2.3"};
  // Confirms every link summary. Tests that need a refusal pass their own callback.
  Confirm yes_ = [](const LinkSummary&) { return true; };
  std::unique_ptr<test::TestPortal> portal_;
};

}  // namespace zodazador::enroll
