// Enrolment by one-time code, and the finishing step every enrolment ends with.

#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "agent/tests/enroll_fixture.hpp"
#include "testing/support/time_scale.hpp"

namespace zodazador::enroll {
namespace {

using files::BindingPaths;
using files::TestKey;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class CodeEnrolment : public EnrollTest {
 protected:
  Result<Enrolment> enroll(std::string_view code = "ABC-123", bool force = false) {
    return enroll_with_code(client(), state, code, force, facts_, yes_);
  }
  // Enrols the offered key for the database whose id is the code.
  static ScriptedReply enrols_for_the_code() {
    ScriptedReply r;
    r.responder = [](const test::RecordedRequest& req) {
      nlohmann::json sent = req.json();
      return ScriptedReply::json(
          200, enrolled(sent["public_key_hex"], std::stoull(sent["code"].get<std::string>())));
    };
    return r;
  }
  size_t count_logs(std::string_view prefix) const {
    size_t n = 0;
    for (const auto& r : logs->records()) n += r.message.starts_with(prefix);
    return n;
  }
};

TEST_F(CodeEnrolment, FreshKeyIsEnrolledAndLoads) {
  portal_->script(kEnroll, ScriptedReply::enrol_offered_key(enrolled("", 7)));
  auto r = enroll(" \tABC-123\n");
  ASSERT_TRUE(r) << r.error().to_string();
  auto sent = portal_->requests(kEnroll).at(0).json();
  EXPECT_EQ(sent["code"], "ABC-123");
  EXPECT_EQ(sent["hostname"], "host-1");
  EXPECT_EQ(sent["os"], "linux");
  EXPECT_EQ(sent["version"], "1.2.3");

  auto loaded = files::load_bindings(state);
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded->size(), 1u);
  EXPECT_EQ((*loaded)[0].key.agent_id(), sent["public_key_hex"]);
  EXPECT_EQ((*loaded)[0].state, r->state);
  EXPECT_EQ(r->state.name, "office");
  EXPECT_EQ(r->state.database_id, 7u);
  EXPECT_EQ(r->state.database_label, std::nullopt);
  EXPECT_EQ(files::mode_of(files::agent_key_path((*loaded)[0].paths.dir)) & 077, 040u);
}

TEST_F(CodeEnrolment, OffersExistingKeysInLoadOrderThenOneFreshKey) {
  TestKey a = files::make_key(), b = files::make_key();
  add_binding(a, 1);
  add_binding(b, 2);
  std::vector<std::string> in_order = {a.id, b.id};
  std::sort(in_order.begin(), in_order.end());

  portal_->script(kEnroll, refused(409, "conflict"));
  portal_->script(kEnroll, refused(403, "agent_revoked"));
  portal_->script(kEnroll, refused(409, "conflict"));
  auto r = enroll();
  ASSERT_FALSE(r);
  const EnrollError* e = r.error().find<EnrollError>();
  ASSERT_TRUE(e);
  EXPECT_EQ(*e->get<EnrollError::Refused>(), (EnrollError::Refused{"conflict", "", "enrolment"}));
  auto keys = offered_keys(kEnroll);
  ASSERT_EQ(keys.size(), 3u);
  EXPECT_EQ(keys[0], in_order[0]);
  EXPECT_EQ(keys[1], in_order[1]);
  EXPECT_NE(keys[2], a.id);
  EXPECT_NE(keys[2], b.id);
}

TEST_F(CodeEnrolment, ConflictWithAFreshKeyEndsAtOnce) {
  portal_->script(kEnroll, refused(409, "conflict"));
  auto r = enroll();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "enrolment refused: conflict");
  EXPECT_EQ(portal_->count(kEnroll), 1u);
}

TEST_F(CodeEnrolment, EightBindingsOfferEightKeysThenTooManyLinks) {
  for (int i = 0; i < 8; ++i) add_binding(files::make_key(), 10 + i);
  portal_->set_default(kEnroll, refused(409, "conflict"));
  auto r = enroll();
  ASSERT_FALSE(r);
  ASSERT_TRUE(r.error().find<EnrollError>());
  EXPECT_TRUE(r.error().find<EnrollError>()->is<EnrollError::TooManyLinks>());
  EXPECT_EQ(r.error().to_string(),
            "this computer is already linked to 8 databases; remove one of them first");
  EXPECT_EQ(portal_->count(kEnroll), 8u);
}

TEST_F(CodeEnrolment, ExistingKeyIsLinkedAgainInPlace) {
  TestKey a = files::make_key();
  BindingPaths p = add_binding(a, 7);
  files::State old = *files::read_state(p.dir).value();
  old.database_label = "Sales";
  ASSERT_TRUE(files::write_state(p.dir, old));

  portal_->script(kEnroll, ScriptedReply::json(200, enrolled(a.id, 7, {{"name", "renamed"}})));
  auto r = enroll();
  ASSERT_TRUE(r) << r.error().to_string();
  auto loaded = files::load_bindings(state).value();
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0].state.name, "renamed");
  // No label in the answer and none chosen: the folder's own label for the same database stays.
  EXPECT_EQ(loaded[0].state.database_label, "Sales");
  EXPECT_EQ(loaded[0].key.agent_id(), a.id);
}

// Codes for nine databases, one after the other. Each enrolment offers the links' keys first,
// and they belong to other databases: the portal answers them "conflict", or (a faulty portal)
// enrols them for the new database anyway, which the agent takes as the conflict it is. Either
// way each database gets a link of its own, until the ninth finds no key left to offer.
TEST_F(CodeEnrolment, CodesForSeveralDatabasesLeaveALinkForEach) {
  const std::string guard = "the portal enrolled the key of the link to database ";
  for (bool faulty : {false, true}) {
    SCOPED_TRACE(faulty ? "a faulty portal" : "a portal that answers conflict");
    std::filesystem::remove_all(state.root);
    ASSERT_TRUE(files::ensure_dir(state.root));
    logs->clear();
    portal_->enrol_keys_of_other_databases(faulty);
    portal_->set_default(kEnroll, enrols_for_the_code());
    for (uint64_t database = 21; database <= 28; ++database) {
      auto r = enroll(std::to_string(database));
      ASSERT_TRUE(r) << database << ": " << r.error().to_string();
      EXPECT_EQ(r->state.database_id, database);
    }
    auto loaded = files::load_bindings(state);
    ASSERT_TRUE(loaded);
    std::set<uint64_t> linked;
    for (const files::LoadedBinding& b : *loaded) linked.insert(b.state.database_id);
    EXPECT_EQ(linked, (std::set<uint64_t>{21, 22, 23, 24, 25, 26, 27, 28}));

    const auto before = snapshot();
    auto ninth = enroll("29");
    ASSERT_FALSE(ninth);
    ASSERT_TRUE(ninth.error().find<EnrollError>()) << ninth.error().to_string();
    EXPECT_TRUE(ninth.error().find<EnrollError>()->is<EnrollError::TooManyLinks>());
    EXPECT_EQ(snapshot(), before);
    // Each enrolment offered every link's key once: 0 + 1 + ... + 7 of them, then all 8.
    EXPECT_EQ(count_logs(guard), faulty ? 28u + 8u : 0u);
  }
  // A key that stays a link's own is never withdrawn.
  EXPECT_EQ(portal_->count(kUnlink), 0u);
}

TEST_F(CodeEnrolment, UnreachableAndRefusedLeaveTheStateDirectoryAsItWas) {
  add_binding(files::make_key(), 3);
  auto before = snapshot();

  portal_->script(kEnroll, ScriptedReply::json(403, {{"error", "forbidden"}}));
  auto refused = enroll();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "enrolment refused: forbidden");
  EXPECT_EQ(snapshot(), before);

  auto gone = test::TestPortal::start({.tls = false});
  std::string url = (*gone)->url();
  (*gone)->stop();
  auto unreachable =
      enroll_with_code(portal::make_client(url, 5), state, "ABC", false, facts_, yes_);
  ASSERT_FALSE(unreachable);
  ASSERT_TRUE(unreachable.error().find<EnrollError>());
  EXPECT_TRUE(unreachable.error().find<EnrollError>()->is<EnrollError::Unreachable>());
  EXPECT_THAT(unreachable.error().to_string(), StartsWith("portal unreachable: "));
  EXPECT_EQ(snapshot(), before);
}

TEST_F(CodeEnrolment, OlderSingleLinkIsMovedIntoItsBindingAndOfferedFirst) {
  TestKey single = files::make_key();
  ASSERT_TRUE(files::write_atomic(files::agent_key_path(state.root), single.seed.span(),
                                  files::FileKind::Secret));
  ASSERT_TRUE(files::write_state(state.root, files::make_state(single.id, 7)));
  portal_->script(kEnroll, ScriptedReply::json(200, enrolled(single.id, 7)));
  auto r = enroll();
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(offered_keys(kEnroll), std::vector<std::string>{single.id});
  EXPECT_FALSE(std::filesystem::exists(files::agent_key_path(state.root)));
  auto loaded = files::load_bindings(state).value();
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0].key.agent_id(), single.id);

  auto records = logs->records();
  auto logged = std::find_if(records.begin(), records.end(), [](const log::Record& rec) {
    return rec.message == "the single link of an older version moved into its binding";
  });
  ASSERT_NE(logged, records.end());
  EXPECT_EQ(logged->level, log::Level::Info);
  EXPECT_EQ(logged->target, "zodazador_agent::enroll");
  ASSERT_EQ(logged->fields.size(), 1u);
  EXPECT_EQ(logged->fields[0].name, "binding");
  EXPECT_EQ(logged->fields[0].value, single.id);
}

// The finishing step, reached through the code enrolment of one existing binding (so the key the
// portal must name is known in advance).
class Finishing : public CodeEnrolment {
 protected:
  void SetUp() override {
    CodeEnrolment::SetUp();
    folder_ = add_binding(key_, 7);
    before_ = snapshot();
  }
  // Answers `reply` to the request that offers key_ and "conflict" to those before it (other
  // bindings' keys come first when their ids sort lower).
  Result<Enrolment> answer_with(const ScriptedReply& reply, Confirm confirm = nullptr) {
    ScriptedReply chooser;
    chooser.responder = [reply, id = key_.id](const test::RecordedRequest& req) {
      if (req.json()["public_key_hex"] == id) return reply;
      return refused(409, "conflict");
    };
    portal_->set_default(kEnroll, chooser);
    return enroll_with_code(client(), state, "ABC", false, facts_, confirm ? confirm : yes_);
  }
  files::State state_now() const { return *files::read_state(folder_.dir).value(); }

  TestKey key_ = files::make_key();
  BindingPaths folder_;
  std::map<std::string, std::string> before_;
};

TEST_F(Finishing, MalformedAnswersAreRefusedWithNothingWritten) {
  std::vector<std::string> bodies = {
      "[]",
      "{\"agent_id\":\"" + key_.id + "\",\"database_id\":7,\"name\":\"n\"}",
      "{\"agent_id\":\"" + key_.id + "\",\"database_id\":7,\"name\":5,\"mode\":\"self\"}",
      "{\"agent_id\":\"" + key_.id + "\",\"database_id\":\"7x\",\"name\":\"n\",\"mode\":\"self\"}",
      "{\"agent_id\":\"" + key_.id + "\",\"database_id\":-7,\"name\":\"n\",\"mode\":\"self\"}",
      "{\"agent_id\":\"" + key_.id +
          "\",\"database_id\":7,\"name\":\"n\",\"mode\":\"self\",\"name\":\"m\"}",
      "{\"agent_id\":\"" + key_.id +
          "\",\"database_id\":7,\"name\":\"n\",\"mode\":\"self\",\"signing_keys\":[{\"kid\":1}]}",
      "{\"agent_id\":\"" + key_.id +
          "\",\"database_id\":7,\"name\":\"n\",\"mode\":\"self\",\"allow\":\"10.0.0.0/8\"}",
      "{\"agent_id\":\"" + key_.id +
          "\",\"database_id\":7,\"name\":\"n\",\"mode\":\"self\",\"hp_over_relay\":1}",
  };
  for (const auto& body : bodies) {
    auto r = answer_with(ScriptedReply{200, body});
    ASSERT_FALSE(r) << body;
    EXPECT_THAT(r.error().to_string(), StartsWith("the portal's enrolment answer is incomplete: "))
        << body;
    EXPECT_EQ(snapshot(), before_) << body;
  }
}

TEST_F(Finishing, AnswerForAnotherKeyIsRefusedWithNothingWritten) {
  auto r = answer_with(ScriptedReply::json(200, enrolled(files::make_key().id)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "the portal enrolled a different key than ours; refusing to continue");
  EXPECT_EQ(snapshot(), before_);
}

TEST_F(Finishing, AnswerThisAgentCannotUseIsRefusedAndTheBindingKept) {
  // folder_ is a working binding of database 7; each answer would link it again in place.
  struct Case {
    nlohmann::json extra;
    std::string reason;
  };
  const Case cases[] = {
      {{{"mode", "gateway"}, {"allow", {"10.1.0.0/16:22/tcp", "10.0.0.0/33:99999/xyz"}}},
       "bad allow-list entry: 10.0.0.0/33:99999/xyz"},
      {{{"mode", "gateway"}, {"allow", {"127.0.0.1/32:80/tcp"}}},
       "forbidden allow-list entry: 127.0.0.1/32:80/tcp: loopback, link-local, multicast or "
       "unspecified"},
      // The mode does not matter: the endpoint reads the list in every mode.
      {{{"allow", {"nonsense"}}}, "bad allow-list entry: nonsense"},
      {{{"mode", "gatewy"}}, "the mode \"gatewy\" is neither \"self\" nor \"gateway\""},
      {{{"mode", "Gateway"}}, "the mode \"Gateway\" is neither \"self\" nor \"gateway\""},
      {{{"signing_keys", nlohmann::json::array()}},
       "it names no signing key, so no device's pass could be verified"},
      {{{"signing_keys",
         {{{"kid", "k1"}, {"public_key_hex", std::string(62, 'b')}},
          {{"kid", "k2"}, {"public_key_hex", "not-hex"}}}}},
       "no signing key is 32 bytes in hexadecimal (\"k1\", \"k2\")"},
      {{{"relay_urls", {"http://relay.example.org:7842", "not a url"}}},
       "none of its relays can be used (\"http://relay.example.org:7842\", \"not a url\"): a "
       "relay is https, or http on this computer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extra.dump());
    bool asked = false;
    auto r = answer_with(ScriptedReply::json(200, enrolled(key_.id, 7, c.extra)),
                         [&](const LinkSummary&) { return asked = true; });
    ASSERT_FALSE(r);
    EXPECT_EQ(
        r.error().to_string(),
        "this agent cannot use the portal's enrolment answer (nothing was saved): " + c.reason);
    EXPECT_FALSE(asked) << "refused before the confirmation";
    EXPECT_EQ(snapshot(), before_);
  }
  EXPECT_EQ(portal_->count(kUnlink), 0u) << "the working binding's agent is not withdrawn";
}

// The endpoint starts with the keys it can decode and leaves the others out; the answer is
// taken as the portal gave it.
TEST_F(Finishing, AKeyListWithOneUsableKeyIsTaken) {
  const nlohmann::json keys = {{{"kid", "k1"}, {"public_key_hex", "not-hex"}},
                               {{"kid", "k2"}, {"public_key_hex", std::string(64, 'c')}}};
  auto r = answer_with(ScriptedReply::json(200, enrolled(key_.id, 7, {{"signing_keys", keys}})));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(state_now().signing_keys,
            (std::vector<files::SigningKey>{{"k1", "not-hex"}, {"k2", std::string(64, 'c')}}));
  EXPECT_EQ(portal_->count(kUnlink), 0u);
}

TEST_F(Finishing, StateIsWrittenFromTheAnswer) {
  ASSERT_TRUE(files::write_state(folder_.dir, files::make_state(key_.id, 42)));
  auto r = answer_with(ScriptedReply::json(
      200,
      enrolled(key_.id, 7,
               {{"database_id", " 42 "},
                {"database_name", "  Sales  "},
                {"mode", "gateway"},
                {"allow", {"192.168.1.0/24:3389/tcp"}},
                {"signing_keys", {{{"kid", "k1"}, {"public_key_hex", std::string(64, 'b')}}}},
                {"relay_urls",
                 {"https://relay.example/", "http://relay.example/", "http://127.0.0.1:3340/"}},
                {"hp_over_relay", true},
                {"extra", {1, 2}}})));
  ASSERT_TRUE(r) << r.error().to_string();
  files::State s = state_now();
  EXPECT_EQ(s, r->state);
  EXPECT_EQ(s.database_id, 42u);
  EXPECT_EQ(s.database_label, "Sales");
  EXPECT_EQ(s.mode, files::BindingMode::Gateway);
  EXPECT_THAT(s.allow, ElementsAre("192.168.1.0/24:3389/tcp"));
  EXPECT_EQ(s.signing_keys, (std::vector<files::SigningKey>{{"k1", std::string(64, 'b')}}));
  // Plain http relays only on loopback.
  EXPECT_THAT(s.relay_urls, ElementsAre("https://relay.example/", "http://127.0.0.1:3340/"));
  EXPECT_EQ(s.portal_url, portal_->url());
  EXPECT_TRUE(s.hp_over_relay);
  EXPECT_EQ(r->replaced, std::nullopt);
}

TEST_F(Finishing, MissingListsAreWrittenEmpty) {
  nlohmann::json answer = enrolled(key_.id, 7, {{"database_name", nullptr}});
  answer.erase("signing_keys");
  auto without_keys = answer_with(ScriptedReply::json(200, answer));
  ASSERT_FALSE(without_keys);
  EXPECT_EQ(without_keys.error().to_string(),
            "this agent cannot use the portal's enrolment answer (nothing was saved): it names no "
            "signing key, so no device's pass could be verified");

  answer["signing_keys"] = test::usable_signing_keys();
  auto r = answer_with(ScriptedReply::json(200, answer));
  ASSERT_TRUE(r) << r.error().to_string();
  files::State s = state_now();
  EXPECT_TRUE(s.allow.empty());
  EXPECT_TRUE(s.relay_urls.empty());
  EXPECT_FALSE(s.hp_over_relay);
}

TEST_F(Finishing, ReplacedAgentNeedsAUsableId) {
  std::string other(64, 'e');
  struct Case {
    nlohmann::json replaced;
    std::optional<ReplacedAgent> expected;
  };
  std::vector<Case> cases = {
      {{{"agent_id", std::string(63, 'e')}, {"name", "old"}}, std::nullopt},
      {{{"agent_id", other}}, ReplacedAgent{other, "?"}},
      {{{"agent_id", other}, {"name", "  old pc  "}}, ReplacedAgent{other, "old pc"}},
      {nullptr, std::nullopt},
      {"text", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r =
        answer_with(ScriptedReply::json(200, enrolled(key_.id, 7, {{"replaced", c.replaced}})));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->replaced, c.expected) << c.replaced.dump();
  }
}

TEST_F(Finishing, DeclinedConfirmationWritesNothing) {
  TestKey sibling = files::make_key();
  add_binding(sibling, 7);
  before_ = snapshot();
  std::optional<LinkSummary> seen;
  auto r = answer_with(
      ScriptedReply::json(200, enrolled(key_.id, 7,
                                        {{"allow", {"10.1.0.0/16:22/tcp", "10.2.0.0/16:22/tcp"}},
                                         {"name", "new"}})),
      [&](const LinkSummary& s) {
        seen = s;
        return false;
      });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "the administrator did not confirm the link; nothing was saved");
  EXPECT_TRUE(r.error().find<EnrollError>()->is<EnrollError::Declined>());
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->name, "new");
  EXPECT_EQ(seen->mode, files::BindingMode::Self);
  EXPECT_EQ(seen->database_id, 7u);
  EXPECT_EQ(seen->allow_count, 2u);
  EXPECT_EQ(seen->previous_name, "office-pc");
  EXPECT_EQ(seen->database_label, std::nullopt);
  EXPECT_EQ(snapshot(), before_);
}

TEST_F(Finishing, OlderBindingOfTheDatabaseIsReplacedAndAFailedRemovalOnlyWarns) {
  TestKey old1 = files::make_key(), old2 = files::make_key();
  BindingPaths p1 = add_binding(old1, 7);
  BindingPaths p2 = add_binding(old2, 7);
  // A file the removal may not delete keeps this folder in place.
  test::put_file(p2.dir / "foreign", "x");

  auto r = answer_with(ScriptedReply::json(200, enrolled(key_.id, 7)));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_FALSE(std::filesystem::exists(p1.dir));
  EXPECT_TRUE(std::filesystem::exists(p2.dir));
  EXPECT_EQ(state_now().database_id, 7u);
  bool warned = false;
  for (const auto& rec : logs->records()) {
    if (rec.message.starts_with("the replaced binding could not be removed: ")) {
      warned = true;
      EXPECT_EQ(rec.level, log::Level::Warn);
      EXPECT_EQ(rec.target, "zodazador_agent::enroll");
      ASSERT_EQ(rec.fields.size(), 1u);
      EXPECT_EQ(rec.fields[0].name, "binding");
      EXPECT_EQ(rec.fields[0].value, old2.id);
    }
  }
  EXPECT_TRUE(warned);
}

// Files of this process may grow to `bytes` at most while it lives: a longer write fails (EFBIG)
// instead of raising SIGXFSZ.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &saved_);
    old_handler_ = signal(SIGXFSZ, SIG_IGN);
    rlimit limit = saved_;
    limit.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &saved_);
    signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit saved_{};
  sighandler_t old_handler_{};
};

// A full disk fails the key's write or the state's: the older binding of the database stays,
// the fresh key's folder goes, and the agent the portal enrolled for that key is withdrawn.
TEST_F(CodeEnrolment, AFailedWriteLeavesNothingAndKeepsTheOlderBinding) {
  TestKey old = files::make_key();
  BindingPaths old_folder = add_binding(old, 9);
  const auto before = snapshot();
  struct Case {
    rlim_t limit;
    std::string failed;
  };
  // Nothing fits, or the 32-byte key does and state.json does not.
  for (const Case& c : {Case{0, "write agent.key"}, Case{100, "write state.json"}}) {
    SCOPED_TRACE(c.failed);
    portal_->script(kEnroll, ScriptedReply::enrol_offered_key(enrolled("", 9)));
    std::optional<FileSizeLimit> limit;
    auto r =
        enroll_with_code(client(), state, "ABC", /*force=*/true, facts_, [&](const LinkSummary&) {
          limit.emplace(c.limit);
          return true;
        });
    limit.reset();
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().to_string(), StartsWith(c.failed));
    EXPECT_EQ(snapshot(), before);

    std::string offered = offered_keys(kEnroll).back();
    auto withdrawals = portal_->requests(kUnlink);
    ASSERT_FALSE(withdrawals.empty());
    EXPECT_EQ(withdrawals.back().json()["agent_id"], offered);
  }
  auto loaded = files::load_bindings(state);
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded->size(), 1u);
  EXPECT_EQ((*loaded)[0].paths.dir, old_folder.dir);
}

// Linking a database again with its link's own key, and the write fails: the link that worked
// stays as it was, and its agent is not withdrawn.
TEST_F(Finishing, AFailedWriteKeepsTheLinkThatWasToBeRenewed) {
  // Nothing fits, or the key (written again as it was) does and state.json does not.
  for (rlim_t limit : {rlim_t{0}, rlim_t{100}}) {
    SCOPED_TRACE(limit);
    std::optional<FileSizeLimit> cap;
    auto r = answer_with(ScriptedReply::json(200, enrolled(key_.id, 7, {{"name", "renamed"}})),
                         [&](const LinkSummary&) {
                           cap.emplace(limit);
                           return true;
                         });
    cap.reset();
    ASSERT_FALSE(r);
    EXPECT_EQ(snapshot(), before_);
  }
  ASSERT_EQ(files::load_bindings(state).value().size(), 1u);
  EXPECT_EQ(portal_->count(kUnlink), 0u);
}

// A fresh key's answer this agent cannot use: the portal has enrolled an agent that would never
// report. It is withdrawn with the signed unlink request; the error says so when that fails.
TEST_F(CodeEnrolment, AnAgentEnrolledForNothingIsWithdrawn) {
  const auto before = snapshot();
  const std::string refused =
      "this agent cannot use the portal's enrolment answer (nothing was saved): the mode "
      "\"gatewy\" is neither \"self\" nor \"gateway\"";
  struct Case {
    ScriptedReply unlink;
    std::string error;  // "%s" stands for the offered key's agent id
  };
  const Case cases[] = {
      {ScriptedReply::json(200, nlohmann::json::object()), refused},
      {ScriptedReply::json(500, {{"error", "down"}}),
       "the portal still lists the agent %s it enrolled; remove it there (telling the portal "
       "failed: the portal refused: down): " +
           refused},
  };
  for (const Case& c : cases) {
    portal_->script(kEnroll,
                    ScriptedReply::enrol_offered_key(enrolled("", 7, {{"mode", "gatewy"}})));
    portal_->script(kUnlink, c.unlink);
    auto r = enroll();
    ASSERT_FALSE(r);
    std::string offered = offered_keys(kEnroll).back();
    std::string expected = c.error;
    if (auto at = expected.find("%s"); at != std::string::npos) expected.replace(at, 2, offered);
    EXPECT_EQ(r.error().to_string(), expected);
    auto withdrawals = portal_->requests(kUnlink);
    ASSERT_FALSE(withdrawals.empty());
    EXPECT_EQ(withdrawals.back().json()["agent_id"], offered);
    EXPECT_EQ(snapshot(), before);
  }
  EXPECT_THAT(portal_->problems(), ::testing::IsEmpty()) << "the withdrawals are signed";
}

TEST_F(CodeEnrolment, LinkLimitIsCheckedAgainUnderTheLock) {
  // Seven bindings when the plan is made, so a fresh key may be offered; an eighth appears
  // (another process) before the finishing step writes.
  for (int i = 0; i < 7; ++i) add_binding(files::make_key(), 100 + i);
  for (int i = 0; i < 7; ++i) portal_->script(kEnroll, refused(409, "conflict"));
  portal_->script(kEnroll, ScriptedReply::enrol_offered_key(enrolled("", 300)));
  auto r = enroll_with_code(client(), state, "ABC", false, facts_, [&](const LinkSummary&) {
    add_binding(files::make_key(), 200);
    return true;
  });
  ASSERT_FALSE(r);
  ASSERT_TRUE(r.error().find<EnrollError>());
  EXPECT_TRUE(r.error().find<EnrollError>()->is<EnrollError::TooManyLinks>());
  EXPECT_EQ(portal_->count(kEnroll), 8u);
  EXPECT_EQ(files::list_binding_dirs(state)->size(), 8u);
}

// A faulty portal enrols the key of this computer's link to database 7 for database 9: that is
// found before anyone is asked to confirm a link, and the enrolment goes on with a fresh key.
TEST_F(Finishing, TheKeyOfAnotherDatabasesLinkIsFoundBeforeTheConfirmation) {
  portal_->enrol_keys_of_other_databases(true);
  portal_->set_default(kEnroll, ScriptedReply::enrol_offered_key(enrolled("", 9)));
  int asked = 0;
  auto r = enroll_with_code(client(), state, "ABC", false, facts_, [&](const LinkSummary& s) {
    ++asked;
    EXPECT_EQ(s.previous_name, std::nullopt);
    return true;
  });
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_NE(r->state.agent_id, key_.id);
  EXPECT_EQ(asked, 1) << "asked only for the link that is made";
  EXPECT_EQ(state_now().database_id, 7u);
  EXPECT_TRUE(r->dropped.empty());
}

// Another enrolment (another process) links this key for database 8 while this one, which the
// portal answered for database 7, waits for its confirmation: under the state lock the link of
// database 8 is found again and kept, not overwritten.
TEST_F(Finishing, ALinkOfAnotherDatabaseWrittenMeanwhileIsKept) {
  auto r =
      answer_with(ScriptedReply::json(200, enrolled(key_.id, 7, {{"name", "renamed"}})),
                  [&](const LinkSummary&) {
                    EXPECT_TRUE(files::write_state(folder_.dir, files::make_state(key_.id, 8)));
                    return true;
                  });
  ASSERT_FALSE(r);
  files::State kept = state_now();
  EXPECT_EQ(kept.database_id, 8u);
  EXPECT_EQ(kept.name, "office-pc");
  EXPECT_TRUE(files::read_agent_key(folder_.dir).value().has_value());
}

// Two enrolments of one database meet at the finishing step (the window's and a console's, or
// two consoles): both were answered before either wrote. The later one replaces the earlier
// link and has the portal remove its agent, so one link is left here and one agent there, and
// the later one's result says which link it replaced.
TEST_F(CodeEnrolment, TwoEnrolmentsOfOneDatabaseLeaveOneLinkAndOneAgent) {
  portal_->set_default(kEnroll, ScriptedReply::enrol_offered_key(enrolled("", 502)));
  std::mutex mu;
  std::condition_variable cv;
  int waiting = 0;
  // Both have the portal's answer before either goes on to write.
  Confirm meet = [&](const LinkSummary&) {
    std::unique_lock lock(mu);
    ++waiting;
    cv.notify_all();
    return cv.wait_for(lock, test::scaled(std::chrono::seconds(20)), [&] { return waiting == 2; });
  };
  std::optional<Result<Enrolment>> first, second;
  std::thread other([&] { first = enroll_with_code(client(), state, "C-1", false, facts_, meet); });
  second = enroll_with_code(client(), state, "C-2", false, facts_, meet);
  other.join();
  ASSERT_TRUE(*first) << first->error().to_string();
  ASSERT_TRUE(*second) << second->error().to_string();

  auto loaded = files::load_bindings(state).value();
  ASSERT_EQ(loaded.size(), 1u);
  const std::string kept = loaded[0].state.agent_id;
  const Result<Enrolment>& later = (*first)->state.agent_id == kept ? *first : *second;
  const Result<Enrolment>& earlier = (*first)->state.agent_id == kept ? *second : *first;
  EXPECT_TRUE(earlier->dropped.empty());
  EXPECT_EQ(later->dropped, (std::vector<DroppedLink>{{earlier->state.agent_id, "office",
                                                       DroppedLink::Portal::Told, ""}}));
  EXPECT_EQ(portal_->agents(), (std::map<std::string, uint64_t>{{kept, 502}}));
  EXPECT_THAT(portal_->problems(), ::testing::IsEmpty());
}

// `enroll --force` links a database again with a fresh key and replaces its link here: the
// replaced agent is taken off the portal it was enrolled with, unless the portal replaced that
// very agent itself; or the result says why it could not be.
TEST_F(CodeEnrolment, AForcedEnrolmentTellsThePortalOfTheLinkItReplaced) {
  using P = DroppedLink::Portal;
  // Which agent the portal says it replaced on this enrolment.
  enum class Replaced { None, ThisOne, Another };
  struct Case {
    std::string name;
    ScriptedReply unlink;
    // Done to the old link before the enrolment; the portal's answer gets `replaced`.
    std::function<void(const BindingPaths&)> before;
    Replaced replaced;
    P outcome;
    std::string reason;
    // The old link was enrolled with another portal, which its notice goes to.
    bool other_portal = false;
  };
  auto nothing = [](const BindingPaths&) {};
  const Case cases[] = {
      {"told", ScriptedReply::json(200, nlohmann::json::object()), nothing, Replaced::None, P::Told,
       ""},
      {"the portal fails", ScriptedReply::empty(502), nothing, Replaced::None, P::NotTold,
       "the portal refused: HTTP 502"},
      {"the portal replaced it itself", ScriptedReply::json(500, {{"error", "unexpected"}}),
       nothing, Replaced::ThisOne, P::Told, ""},
      {"the portal replaced another agent", ScriptedReply::json(200, nlohmann::json::object()),
       nothing, Replaced::Another, P::Told, ""},
      {"enrolled with another portal", ScriptedReply::json(500, {{"error", "unexpected"}}), nothing,
       Replaced::None, P::Told, "", true},
      {"no key to sign with", ScriptedReply::json(500, {{"error", "unexpected"}}),
       [](const BindingPaths& p) { std::filesystem::remove(files::agent_key_path(p.dir)); },
       Replaced::None, P::NotAsked, ""},
  };
  auto other = test::TestPortal::start(test::TestPortal::Options{.tls = false});
  ASSERT_TRUE(other) << other.error().to_string();
  (*other)->set_default(kUnlink, ScriptedReply::json(200, nlohmann::json::object()));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(state.root);
    ASSERT_TRUE(files::ensure_dir(state.root));
    TestKey old = files::make_key();
    BindingPaths old_folder = add_binding(old, 7);
    files::State old_state = files::make_state(old.id, 7);
    old_state.portal_url = c.other_portal ? (*other)->url() : portal_->url();
    ASSERT_TRUE(files::write_state(old_folder.dir, old_state));
    c.before(old_folder);
    const size_t unlinks = portal_->count(kUnlink);
    const size_t elsewhere = (*other)->count(kUnlink);
    portal_->set_default(kUnlink, c.unlink);
    nlohmann::json extra = nlohmann::json::object();
    if (c.replaced != Replaced::None) {
      extra["replaced"] = {
          {"agent_id", c.replaced == Replaced::ThisOne ? old.id : std::string(64, 'e')},
          {"name", "office-pc"}};
    }
    portal_->script(kEnroll, ScriptedReply::enrol_offered_key(enrolled("", 7, extra)));
    auto r = enroll(/*code=*/"ABC", /*force=*/true);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->dropped, (std::vector<DroppedLink>{{old.id, "office-pc", c.outcome, c.reason}}));
    EXPECT_FALSE(std::filesystem::exists(old_folder.dir));
    const bool asked =
        (c.outcome == P::Told && c.replaced != Replaced::ThisOne) || c.outcome == P::NotTold;
    auto sent = portal_->requests(kUnlink);
    auto sent_elsewhere = (*other)->requests(kUnlink);
    ASSERT_EQ(sent.size(), unlinks + (asked && !c.other_portal ? 1 : 0));
    ASSERT_EQ(sent_elsewhere.size(), elsewhere + (asked && c.other_portal ? 1 : 0));
    if (asked) {
      EXPECT_EQ((c.other_portal ? sent_elsewhere : sent).back().json()["agent_id"], old.id);
    }
  }
  (*other)->stop();
  EXPECT_THAT((*other)->problems(), ::testing::IsEmpty()) << "every notice is signed";
  EXPECT_THAT(portal_->problems(), ::testing::IsEmpty()) << "every notice is signed";
}

// A replaced link whose key cannot be removed (here: a file mounted over, in a mount namespace of
// the enrolment's own) stays on this computer and is served still: its agent is not taken off
// the portal, and the result says the link stayed.
TEST_F(CodeEnrolment, AReplacedLinkThatStaysKeepsItsAgentOnThePortal) {
  TestKey old = files::make_key();
  BindingPaths old_folder = add_binding(old, 7);
  files::State old_state = files::make_state(old.id, 7);
  old_state.portal_url = portal_->url();
  ASSERT_TRUE(files::write_state(old_folder.dir, old_state));
  portal_->script(kEnroll, ScriptedReply::enrol_offered_key(enrolled("", 7)));
  const std::string key = files::agent_key_path(old_folder.dir).string();
  // On a thread of its own, not in a forked child: the portal's threads may hold the allocator's
  // lock at the fork, and the child would wait on it for ever. A thread may leave the process's
  // mount namespace alone; the namespace goes with it.
  std::string said;
  std::thread([&] {
    said = [&]() -> std::string {
      if (unshare(CLONE_NEWNS) != 0 ||
          mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          mount(key.c_str(), key.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        return "no mount namespace";
      }
      auto r = enroll(/*code=*/"ABC", /*force=*/true);
      if (!r) return r.error().to_string();
      if (r->dropped.size() != 1) return "dropped " + std::to_string(r->dropped.size());
      const DroppedLink& d = r->dropped[0];
      if (d.agent_id == old.id && d.portal == DroppedLink::Portal::Stayed && !d.reason.empty()) {
        return "stayed";
      }
      return "dropped as " + std::to_string(static_cast<int>(d.portal)) + ": " + d.reason;
    }();
  }).join();
  if (said == "no mount namespace") GTEST_SKIP() << said;
  EXPECT_EQ(said, "stayed");
  EXPECT_TRUE(std::filesystem::exists(key));
  EXPECT_EQ(portal_->count(kUnlink), 0u) << "the agent of a link still served was unlinked";
}

}  // namespace
}  // namespace zodazador::enroll
