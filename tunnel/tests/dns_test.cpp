// The layered resolver over scripted layers, the system layer with a stand-in lookup, and the
// public layer against the local fake DNS server. No test here lets a query leave loopback: the
// system layer only ever sees address literals or a stand-in, the public layer only local servers.
#include "tunnel/src/dns.hpp"

#include <gtest/gtest.h>

#include <asio.hpp>
#include <functional>
#include <latch>
#include <map>
#include <mutex>

#include "base/src/async/blocking_pool.hpp"
#include "base/src/async/deadline.hpp"
#include "base/src/log.hpp"
#include "testing/dns/fake_dns_server.hpp"
#include "testing/support/async.hpp"
#include "testing/support/capture_sink.hpp"
#include "testing/support/virtual_time.hpp"

namespace zodazador::dns {
namespace {

using namespace std::chrono_literals;
using asio::ip::address_v4;
using asio::ip::address_v6;
using asio::ip::make_address;
using asio::ip::make_address_v4;
using asio::ip::make_address_v6;
using FakeDns = zodazador::test::FakeDnsServer;

template <class T>
T run(asio::io_context& io, asio::awaitable<T> task) {
  // Hands the awaitable to test::finish on io and returns what it yields, so lookups read like
  // plain calls.
  return zodazador::test::finish(io, std::move(task));
}

// Starts `task`, waits until `started()` holds (the lookup sleeps on `time` and went out), and
// expects it to end exactly at the five-second mark with a time-out error, which it returns.
template <class T>
Error times_out_at_five_seconds(asio::io_context& io, async::VirtualTime& time,
                                asio::awaitable<Result<T>> task,
                                const std::function<bool()>& started) {
  // Virtual time moves only when advanced, so the five-second limit is crossed in two explicit
  // steps. 4999 ms must leave the task pending, and the last millisecond must end it.
  auto out = zodazador::test::start(io.get_executor(), std::move(task));
  EXPECT_TRUE(zodazador::test::run_until(io, started));
  time.advance(4999ms, io);
  EXPECT_FALSE(out->done);
  time.advance(1ms, io);
  // Fails the caller's test if the task never finished, threw, or succeeded; otherwise its error
  // must carry a TimedOut cause.
  if (!zodazador::test::run_until(io, [&] { return out->done.load(); }) || out->error ||
      *out->value) {
    ADD_FAILURE() << "the lookup did not time out";
    return Error("no time-out");
  }
  // The template keyword is needed because the type of error() depends on T.
  EXPECT_NE(out->value->error().template find<async::TimedOut>(), nullptr);
  return out->value->error();
}

// A layer that answers from a script shared by its renewed copies and notes what it was asked.
class ScriptedLayer final : public p2p::Resolver {
 public:
  // State shared by a layer and every copy that renew makes. It holds canned address answers keyed
  // by name and family, canned TXT answers keyed by name, a log of questions asked, and counts of
  // clear_cache and renew calls. Every access takes the mutex.
  struct Script {
    std::mutex mutex;
    std::map<std::pair<std::string, Family>, Result<Addresses>> addresses;
    std::map<std::string, Result<std::vector<std::string>>> txt;
    std::vector<std::string> asked;  // "A name" / "AAAA name" / "TXT name", with the copy's number
    int clears = 0;
    int renewals = 0;
  };

  // copy is 0 for a layer built directly and goes up by one with each renew.
  explicit ScriptedLayer(std::string kind, std::shared_ptr<Script> script, int copy = 0)
      : kind_(std::move(kind)), script_(std::move(script)), copy_(copy) {}

  std::string describe() const override { return kind_; }

  // Both address lookups go through answer() and then narrow each address to the asked family. A
  // script must hold only addresses of that family, because asio's to_v4 and to_v6 throw on the
  // other one.
  asio::awaitable<Result<std::vector<address_v4>>> lookup_ipv4(std::string name) override {
    auto r = answer(name, Family::V4);
    if (!r) co_return std::unexpected(r.error());
    std::vector<address_v4> out;
    for (const auto& a : *r) out.push_back(a.to_v4());
    co_return out;
  }
  asio::awaitable<Result<std::vector<address_v6>>> lookup_ipv6(std::string name) override {
    auto r = answer(name, Family::V6);
    if (!r) co_return std::unexpected(r.error());
    std::vector<address_v6> out;
    for (const auto& a : *r) out.push_back(a.to_v6());
    co_return out;
  }
  asio::awaitable<Result<std::vector<std::string>>> lookup_txt(std::string name) override {
    std::lock_guard lock(script_->mutex);
    script_->asked.push_back(note("TXT", name));
    auto it = script_->txt.find(name);
    // A name with no TXT script fails with the layer's kind in the message, so tests can tell
    // which layer gave the last error.
    if (it == script_->txt.end()) co_return fail(kind_ + ": no such name");
    co_return it->second;
  }
  // Only counts the call; this layer keeps no cache of its own.
  void clear_cache() override {
    std::lock_guard lock(script_->mutex);
    ++script_->clears;
  }
  // The copy shares the script, so the same answers serve it, and its questions are logged with
  // the next copy number.
  std::shared_ptr<p2p::Resolver> renew() const override {
    std::lock_guard lock(script_->mutex);
    ++script_->renewals;
    return std::make_shared<ScriptedLayer>(kind_, script_, copy_ + 1);
  }

 private:
  std::string note(std::string_view what, const std::string& name) const {
    // For example, the original logs A old.test and the first renewed copy logs A new.test (copy
    // 1).
    return fmt::format("{} {}{}", what, name, copy_ > 0 ? fmt::format(" (copy {})", copy_) : "");
  }
  Result<Addresses> answer(const std::string& name, Family family) {
    std::lock_guard lock(script_->mutex);
    // The question is logged before the script is searched, so names with no answer still count as
    // asked.
    script_->asked.push_back(note(family == Family::V4 ? "A" : "AAAA", name));
    auto it = script_->addresses.find({name, family});
    if (it == script_->addresses.end()) return fail(kind_ + ": no such name");
    return it->second;
  }

  std::string kind_;
  std::shared_ptr<Script> script_;
  int copy_;
};

Addresses addrs(std::initializer_list<const char*> texts) {
  Addresses out;
  for (const char* t : texts) out.push_back(make_address(t));
  return out;
}

// The resolver under test is a Layered over two scripted layers, system first and public second.
// The ManualClock makes cache age change only when the test advances it. The capture sink stays
// attached for the fixture's lifetime.
struct LayeredFixture : ::testing::Test {
  asio::io_context io;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<ScriptedLayer::Script> system = std::make_shared<ScriptedLayer::Script>();
  std::shared_ptr<ScriptedLayer::Script> pub = std::make_shared<ScriptedLayer::Script>();
  std::shared_ptr<Layered> resolver = std::make_shared<Layered>(
      Layered::Layers{std::make_shared<ScriptedLayer>("SystemStandIn", system),
                      std::make_shared<ScriptedLayer>("PublicStandIn", pub)},
      clock);
  std::shared_ptr<log::CaptureSink> logged = std::make_shared<log::CaptureSink>();
  log::ScopedSink sink{logged};

  // Turns either family's typed result into Addresses, so one comparison serves both families.
  Result<Addresses> lookup(p2p::Resolver& r, const std::string& name, Family family) {
    if (family == Family::V4) {
      auto got = run(io, r.lookup_ipv4(name));
      if (!got) return std::unexpected(got.error());
      return Addresses(got->begin(), got->end());
    }
    auto got = run(io, r.lookup_ipv6(name));
    if (!got) return std::unexpected(got.error());
    return Addresses(got->begin(), got->end());
  }
  Result<Addresses> lookup(const std::string& name, Family family = Family::V4) {
    return lookup(*resolver, name, family);
  }
  // How many questions a layer has been asked, read under its mutex.
  static size_t asked(const std::shared_ptr<ScriptedLayer::Script>& s) {
    std::lock_guard lock(s->mutex);
    return s->asked.size();
  }
};

// The cache lifetime is 60 s. At 59 s the old answer comes back without asking the system; at
// exactly 60 s the entry is stale and the system is asked again. While the system answers, the
// public layer is never asked and nothing is logged.
TEST_F(LayeredFixture, SystemAnswerIsServedFromTheCacheUntilItIsSixtySecondsOld) {
  system->addresses[{"relay.test", Family::V4}] = addrs({"10.0.0.1", "10.0.0.2"});

  EXPECT_EQ(lookup("relay.test"), addrs({"10.0.0.1", "10.0.0.2"}));
  EXPECT_EQ(asked(system), 1u);
  EXPECT_EQ(asked(pub), 0u);
  EXPECT_TRUE(logged->records().empty());

  clock->advance(59s);
  // Changing the script proves the answer at 59 s comes from the cache.
  system->addresses[{"relay.test", Family::V4}] = addrs({"10.0.0.3"});
  EXPECT_EQ(lookup("relay.test"), addrs({"10.0.0.1", "10.0.0.2"}));
  EXPECT_EQ(asked(system), 1u);

  clock->advance(1s);
  EXPECT_EQ(lookup("relay.test"), addrs({"10.0.0.3"}));
  EXPECT_EQ(asked(system), 2u);
  EXPECT_EQ(asked(pub), 0u);
  EXPECT_TRUE(logged->records().empty());
}

// A and AAAA answers for one name are separate cache entries, so the second family still reaches
// the layer.
TEST_F(LayeredFixture, FamiliesAreCachedApart) {
  system->addresses[{"relay.test", Family::V4}] = addrs({"10.0.0.1"});
  system->addresses[{"relay.test", Family::V6}] = addrs({"2001:db8::1"});
  EXPECT_EQ(lookup("relay.test", Family::V4), addrs({"10.0.0.1"}));
  EXPECT_EQ(lookup("relay.test", Family::V6), addrs({"2001:db8::1"}));
  EXPECT_EQ(asked(system), 2u);
}

// A system error and an empty system list both count as nothing. The public answer is then
// returned and cached, so the repeat asks no layer. It is also logged once at Info, giving the
// answering layer's position (the system layer being 0) and the addresses.
TEST_F(LayeredFixture, PublicAnswerAfterTheSystemGaveNothingIsLoggedOnceAndCached) {
  struct Case {
    const char* what;
    Family family;
    Result<Addresses> system;
    Addresses pub;
    const char* line;
  };
  const Case cases[] = {
      {"system error", Family::V4, fail("no such host"), addrs({"192.0.2.1", "192.0.2.2"}),
       "dns: relay.test answered by fallback resolver #1 after the system one gave nothing: "
       "[192.0.2.1, 192.0.2.2]"},
      {"system empty", Family::V4, Addresses{}, addrs({"192.0.2.1"}),
       "dns: relay.test answered by fallback resolver #1 after the system one gave nothing: "
       "[192.0.2.1]"},
      {"IPv6", Family::V6, fail("no such host"), addrs({"2001:db8::5", "2001:db8::6"}),
       "dns: relay.test answered by fallback resolver #1 after the system one gave nothing: "
       "[2001:db8::5, 2001:db8::6]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The cache and log are reset for each case; question counts are compared with their values
    // before the case.
    resolver->clear_cache();
    logged->clear();
    system->addresses[{"relay.test", c.family}] = c.system;
    pub->addresses[{"relay.test", c.family}] = c.pub;
    const size_t system_before = asked(system), pub_before = asked(pub);

    EXPECT_EQ(lookup("relay.test", c.family), c.pub);
    EXPECT_EQ(lookup("relay.test", c.family), c.pub);
    EXPECT_EQ(asked(system), system_before + 1);
    EXPECT_EQ(asked(pub), pub_before + 1);
    auto records = logged->records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, log::Level::Info);
    EXPECT_EQ(records[0].target, "zodazador::dns");
    EXPECT_EQ(records[0].message, c.line);
  }
}

// In the log line, the newline and the right-to-left override are each replaced by U+FFFD, so a
// name cannot split the record or reorder its text.
TEST_F(LayeredFixture, NameInTheFallbackLineCannotBreakTheLine) {
  pub->addresses[{"evil\nname\u202e", Family::V4}] = addrs({"192.0.2.1"});
  EXPECT_TRUE(lookup("evil\nname\u202e").has_value());
  auto records = logged->records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message.find('\n'), std::string::npos);
  EXPECT_NE(records[0].message.find("evil\uFFFDname\uFFFD answered"), std::string::npos);
}

// When every layer fails, the last layer's error is returned and nothing is cached, so the repeat
// asks both layers again, making two questions each.
TEST_F(LayeredFixture, WhenNoLayerAnswersTheLastErrorReturnsAndNothingIsCached) {
  system->addresses[{"gone.test", Family::V4}] = fail("system: no such host");
  pub->addresses[{"gone.test", Family::V4}] = fail("public: no such name");
  auto r = lookup("gone.test");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "public: no such name");
  EXPECT_FALSE(lookup("gone.test"));
  EXPECT_EQ(asked(system), 2u);
  EXPECT_EQ(asked(pub), 2u);
  EXPECT_TRUE(logged->records().empty());

  // An empty answer is not an error: the error remembered from before it is returned.
  pub->addresses[{"gone.test", Family::V4}] = Addresses{};
  r = lookup("gone.test");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "system: no such host");

  // Nothing but empty answers: an empty list, still not cached.
  system->addresses[{"gone.test", Family::V4}] = Addresses{};
  EXPECT_EQ(lookup("gone.test"), Addresses{});
  EXPECT_EQ(lookup("gone.test"), Addresses{});
  // Five system questions: two from the failing lookups, one from the lookup with the empty public
  // answer, and one for each uncached all-empty lookup.
  EXPECT_EQ(asked(system), 5u);
  // describe reports the cache size, and 0 confirms that empty results were not stored.
  EXPECT_NE(resolver->describe().find("cache: 0 entries"), std::string::npos);
}

// TXT skips the cache. Each call walks the layers from the first until one answers without an
// error. With no system script, two calls ask each layer twice, and no fallback line is logged.
TEST_F(LayeredFixture, TxtGoesToTheFirstLayerWithoutAnErrorAndIsNeverCached) {
  pub->txt["relay.test"] = std::vector<std::string>{"v=1"};
  for (int i = 0; i < 2; ++i) {
    auto r = run(io, resolver->lookup_txt("relay.test"));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(*r, std::vector<std::string>{"v=1"});
  }
  EXPECT_EQ(asked(system), 2u);
  EXPECT_EQ(asked(pub), 2u);
  EXPECT_TRUE(logged->records().empty());
  EXPECT_NE(resolver->describe().find("cache: 0 entries"), std::string::npos);

  // An answer without records still wins.
  system->txt["relay.test"] = std::vector<std::string>{};
  auto r = run(io, resolver->lookup_txt("relay.test"));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
  // The public count stays at 2, so the empty system answer stopped the walk.
  EXPECT_EQ(asked(pub), 2u);

  // Every layer failing: the last error.
  r = run(io, resolver->lookup_txt("gone.test"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "PublicStandIn: no such name");
}

// clear_cache empties the Layered cache and also calls clear_cache on each layer, so the next
// lookup goes back to the system layer.
TEST_F(LayeredFixture, ClearCacheForgetsTheAnswersAndClearsEveryLayer) {
  system->addresses[{"relay.test", Family::V4}] = addrs({"10.0.0.1"});
  ASSERT_TRUE(lookup("relay.test"));
  resolver->clear_cache();
  EXPECT_EQ(system->clears, 1);
  EXPECT_EQ(pub->clears, 1);
  ASSERT_TRUE(lookup("relay.test"));
  EXPECT_EQ(asked(system), 2u);
}

// renew calls renew on each layer and returns a resolver over the copies that reads and writes the
// same cache as the original.
TEST_F(LayeredFixture, RenewedResolverHasRenewedLayersAndSharesTheCache) {
  system->addresses[{"old.test", Family::V4}] = addrs({"10.0.0.1"});
  system->addresses[{"new.test", Family::V4}] = addrs({"10.0.0.2"});
  ASSERT_TRUE(lookup("old.test"));

  auto renewed = resolver->renew();
  EXPECT_EQ(system->renewals, 1);
  EXPECT_EQ(pub->renewals, 1);

  // The old resolver's entry serves the new one; the new one's answer serves the old one.
  EXPECT_EQ(lookup(*renewed, "old.test", Family::V4), addrs({"10.0.0.1"}));
  EXPECT_EQ(lookup(*renewed, "new.test", Family::V4), addrs({"10.0.0.2"}));
  EXPECT_EQ(lookup("new.test"), addrs({"10.0.0.2"}));
  // Only two system questions: old.test from the original and new.test from copy 1. The other two
  // lookups were served from the shared cache.
  EXPECT_EQ(system->asked, (std::vector<std::string>{"A old.test", "A new.test (copy 1)"}));

  // Same ttl; and a clear through either empties both.
  clock->advance(60s);
  ASSERT_TRUE(lookup(*renewed, "old.test", Family::V4));
  // At 60 s the entry is stale for the renewed resolver too, so copy 1 asks.
  EXPECT_EQ(system->asked.back(), "A old.test (copy 1)");
  renewed->clear_cache();
  ASSERT_TRUE(lookup("old.test"));
  // A clear made through the renewed resolver empties the shared cache, so the original has to ask
  // with its own layer.
  EXPECT_EQ(system->asked.back(), "A old.test");
}

// --- the system layer --------------------------------------------------------------------------

TEST(OsResolver, KeepsOnlyTheAskedFamilyInTheSystemsOrder) {
  asio::io_context io;
  auto pool = std::make_shared<async::BlockingPool>();
  OsSettings settings;
  // The configured lookup takes the place of the system call and returns both families mixed in
  // one list.
  settings.lookup = [](const std::string&) -> Result<Addresses> {
    return addrs({"2001:db8::1", "10.0.0.2", "::ffff:10.0.0.9", "10.0.0.1"});
  };
  OsResolver os(pool, settings);
  // Each family keeps its addresses in the order the lookup returned them, and an IPv4-mapped
  // address counts as IPv6.
  auto v4 = run(io, os.lookup_ipv4("relay.test"));
  ASSERT_TRUE(v4);
  EXPECT_EQ(*v4, (std::vector{make_address_v4("10.0.0.2"), make_address_v4("10.0.0.1")}));
  auto v6 = run(io, os.lookup_ipv6("relay.test"));
  ASSERT_TRUE(v6);
  EXPECT_EQ(*v6, (std::vector{make_address_v6("2001:db8::1"), make_address_v6("::ffff:10.0.0.9")}));
}

TEST(OsResolver, AsksTheRealSystemResolver) {
  // Address literals only: getaddrinfo answers them without sending a query.
  asio::io_context io;
  // Built with default settings, so the lookup goes to the system on the blocking pool.
  OsResolver os(std::make_shared<async::BlockingPool>());
  auto v4 = run(io, os.lookup_ipv4("127.0.0.1"));
  ASSERT_TRUE(v4) << v4.error().to_string();
  EXPECT_EQ(*v4, std::vector{make_address_v4("127.0.0.1")});
  auto v6 = run(io, os.lookup_ipv6("::1"));
  ASSERT_TRUE(v6) << v6.error().to_string();
  EXPECT_EQ(*v6, std::vector{make_address_v6("::1")});
  // An IPv4 literal asked for as IPv6 gives an empty list, not an error.
  auto none = run(io, os.lookup_ipv6("127.0.0.1"));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(OsResolver, SystemErrorsPassOnAndTxtFailsAtOnce) {
  asio::io_context io;
  OsSettings settings;
  settings.lookup = [](const std::string&) -> Result<Addresses> {
    return fail("name or service not known");
  };
  OsResolver os(std::make_shared<async::BlockingPool>(), settings);
  // Lookup errors come back behind the prefix "system resolver: ", and TXT is not supported, so it
  // fails.
  auto r = run(io, os.lookup_ipv4("gone.test"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "system resolver: name or service not known");
  EXPECT_FALSE(run(io, os.lookup_txt("relay.test")));
  EXPECT_EQ(os.describe(), "OsResolver");
  // renew yields another OsResolver.
  EXPECT_EQ(os.renew()->describe(), "OsResolver");

  // A pool that is shutting down drops the job: a failed lookup, not an exception.
  auto stopped = std::make_shared<async::BlockingPool>();
  stopped->shutdown();
  // A job dropped by the stopped pool ends as this fixed error text.
  r = run(io, OsResolver(stopped, settings).lookup_ipv4("relay.test"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "system resolver: the lookup did not complete");
}

// The lookup blocks on a latch inside the pool while the resolver's timer sleeps on virtual time.
// The helper waits for that one sleeper before checking the five-second limit. Counting the latch
// down afterwards lets the pool job finish, so the pool is idle before it is destroyed.
TEST(OsResolver, HangingSystemLookupEndsAfterFiveSeconds) {
  asio::io_context io;
  auto pool = std::make_shared<async::BlockingPool>();
  auto time = std::make_shared<async::VirtualTime>();
  auto release = std::make_shared<std::latch>(1);
  OsSettings settings;
  settings.sleeper = time;
  settings.lookup = [release](const std::string&) -> Result<Addresses> {
    release->wait();
    return addrs({"10.0.0.1"});
  };
  OsResolver os(pool, settings);
  auto error = times_out_at_five_seconds(io, *time, os.lookup_ipv4("slow.test"),
                                         [&] { return time->sleepers() == 1; });
  EXPECT_EQ(error.to_string(), "system resolver: timed out");
  release->count_down();
  EXPECT_TRUE(zodazador::test::run_until(io, [&] { return pool->pending() == 0; }));
}

TEST_F(LayeredFixture, SystemAnsweringOnlyIpv6ForAnIpv4LookupCountsAsNothing) {
  auto pool = std::make_shared<async::BlockingPool>();
  OsSettings settings;
  // Answering an IPv4 lookup with only IPv6 addresses filters down to an empty list. Layered
  // treats that as no answer, so the public layer answers and the fallback line is logged.
  settings.lookup = [](const std::string&) -> Result<Addresses> { return addrs({"2001:db8::1"}); };
  pub->addresses[{"relay.test", Family::V4}] = addrs({"192.0.2.1"});
  Layered layered({std::make_shared<OsResolver>(pool, settings),
                   std::make_shared<ScriptedLayer>("PublicStandIn", pub)},
                  clock);
  EXPECT_EQ(lookup(layered, "relay.test", Family::V4), addrs({"192.0.2.1"}));
  ASSERT_EQ(logged->records().size(), 1u);
  EXPECT_NE(logged->records()[0].message.find("fallback resolver #1"), std::string::npos);
}

// --- the public layer against the local server -------------------------------------------------

struct PublicFixture : ::testing::Test {
  asio::io_context io;
  FakeDns server;
  // Two entries for the one local server, flagged false and true. The TCP test below shows that
  // the true entry is the one asked over TCP.
  std::vector<NameServer> servers{{server.address(), server.port(), false},
                                  {server.address(), server.port(), true}};

  // Reports a creation failure and returns null, so each test can ASSERT on the pointer.
  std::shared_ptr<PublicResolver> make(PublicSettings settings = {}) {
    auto r = PublicResolver::create(servers, settings);
    EXPECT_TRUE(r) << r.error().to_string();
    return r ? *r : nullptr;
  }
};

// A server entry holds the A, AAAA and TXT answers. A TXT record's strings are joined with no
// separator, giving "v=1 key=abc", one string per record. The server sees every question as
// relay.test, including the one asked as Relay.Test., and all of them over UDP.
TEST_F(PublicFixture, AnswersAddressAndTxtQuestionsFromTheGivenServers) {
  server.set("relay.test", {{make_address_v4("192.0.2.10"), make_address_v4("192.0.2.11")},
                            {make_address_v6("2001:db8::10")},
                            {{"v=1 ", "key=abc"}, {"second"}}});
  auto resolver = make();
  ASSERT_TRUE(resolver);
  EXPECT_EQ(resolver->servers(), servers);

  auto v4 = run(io, resolver->lookup_ipv4("relay.test"));
  ASSERT_TRUE(v4) << v4.error().to_string();
  EXPECT_EQ(*v4, (std::vector{make_address_v4("192.0.2.10"), make_address_v4("192.0.2.11")}));
  auto v6 = run(io, resolver->lookup_ipv6("Relay.Test."));
  ASSERT_TRUE(v6) << v6.error().to_string();
  EXPECT_EQ(*v6, std::vector{make_address_v6("2001:db8::10")});
  auto txt = run(io, resolver->lookup_txt("relay.test"));
  ASSERT_TRUE(txt) << txt.error().to_string();
  EXPECT_EQ(*txt, (std::vector<std::string>{"v=1 key=abc", "second"}));

  auto asked = server.questions();
  ASSERT_EQ(asked.size(), 3u);
  // Questions arrive in the order asked, carrying the standard type codes for A, AAAA and TXT.
  EXPECT_EQ(asked[0].type, 1);
  EXPECT_EQ(asked[1].type, 28);
  EXPECT_EQ(asked[2].type, 16);
  for (const auto& q : asked) {
    EXPECT_EQ(q.name, "relay.test");
    EXPECT_FALSE(q.tcp);
  }
}

// 64 lookups run at once on one resolver, each name with its own address. Every result must match
// its own name, so answers are never crossed between concurrent questions.
TEST_F(PublicFixture, ManyLookupsAtOnceEachGetTheirOwnAnswer) {
  constexpr int kLookups = 64;
  for (int i = 0; i < kLookups; ++i) {
    server.set(fmt::format("host{}.test", i),
               {{address_v4(static_cast<uint32_t>(0xC0000200 + i))}, {}, {}});
  }
  auto resolver = make();
  ASSERT_TRUE(resolver);
  std::vector<std::shared_ptr<zodazador::test::Outcome<Result<std::vector<address_v4>>>>> outs;
  for (int i = 0; i < kLookups; ++i) {
    outs.push_back(zodazador::test::start(io.get_executor(),
                                          resolver->lookup_ipv4(fmt::format("host{}.test", i))));
  }
  ASSERT_TRUE(zodazador::test::run_until(io, [&] {
    return std::all_of(outs.begin(), outs.end(), [](const auto& o) { return o->done.load(); });
  }));
  for (int i = 0; i < kLookups; ++i) {
    ASSERT_FALSE(outs[i]->error);
    ASSERT_TRUE(*outs[i]->value) << outs[i]->value->error().to_string();
    EXPECT_EQ(**outs[i]->value, std::vector{address_v4(static_cast<uint32_t>(0xC0000200 + i))});
  }
}

// A name the server does not know and a name with no A records both end as errors naming the
// record type. Neither makes the resolver try TCP: two UDP questions and no TCP ones.
TEST_F(PublicFixture, NoSuchNameAndNoRecordsAreAnswersThatTcpIsNotAskedAbout) {
  server.set("v6only.test", {{}, {make_address_v6("2001:db8::1")}, {}});
  auto resolver = make();
  ASSERT_TRUE(resolver);
  auto gone = run(io, resolver->lookup_ipv4("gone.test"));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().to_string(), "public name servers (A records): domain name not found");
  auto none = run(io, resolver->lookup_ipv4("v6only.test"));
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().to_string().find("public name servers (A records)"), std::string::npos);
  EXPECT_EQ(server.udp_questions(), 2u);
  EXPECT_EQ(server.tcp_questions(), 0u);
}

// Whether the UDP server fails or stays silent, the lookup falls through to the TCP entry, which
// is asked once. The 100 ms attempt limit keeps the silent case short.
TEST_F(PublicFixture, TcpServersAreAskedWhenTheUdpOnesGiveNoAnswer) {
  server.set("relay.test", {{make_address_v4("192.0.2.10")}, {}, {}});
  for (auto udp_mode : {FakeDns::Mode::Fail, FakeDns::Mode::Silent}) {
    SCOPED_TRACE(udp_mode == FakeDns::Mode::Fail ? "server failure" : "silence");
    server.set_udp_mode(udp_mode);
    const size_t tcp_before = server.tcp_questions();
    PublicSettings settings;
    settings.attempt_timeout = 100ms;
    auto resolver = make(settings);
    ASSERT_TRUE(resolver);
    auto v4 = run(io, resolver->lookup_ipv4("relay.test"));
    ASSERT_TRUE(v4) << v4.error().to_string();
    EXPECT_EQ(*v4, std::vector{make_address_v4("192.0.2.10")});
    EXPECT_EQ(server.tcp_questions(), tcp_before + 1);
  }
}

// Both transports stay silent and each attempt may take 60 s, so it is the resolver's overall
// five-second limit that ends the TXT lookup. The helper waits for the single UDP question and the
// timer before moving time.
TEST_F(PublicFixture, SilentServersEndTheLookupAtTheLimit) {
  server.set_udp_mode(FakeDns::Mode::Silent);
  server.set_tcp_mode(FakeDns::Mode::Silent);
  auto time = std::make_shared<async::VirtualTime>();
  PublicSettings settings;
  settings.sleeper = time;
  settings.attempt_timeout = 60s;  // the client itself would wait much longer
  auto resolver = make(settings);
  ASSERT_TRUE(resolver);
  auto error = times_out_at_five_seconds(io, *time, resolver->lookup_txt("relay.test"), [&] {
    return time->sleepers() == 1 && server.udp_questions() == 1;
  });
  EXPECT_EQ(error.to_string(), "public name servers (TXT records): timed out");
  // The abandoned question ends with the client, without anyone left to hear it.
  resolver.reset();
}

// public_name_servers lists the two addresses over UDP first and then the same two over TCP, all
// on port 53. create with an empty list fails.
TEST(PublicResolver, ProductAsksTheFourPublicServersAndRefusesAnEmptyList) {
  const auto one = make_address("1.1.1.1"), nine = make_address("9.9.9.9");
  EXPECT_EQ(public_name_servers(),
            (std::vector<NameServer>{
                {one, 53, false}, {nine, 53, false}, {one, 53, true}, {nine, 53, true}}));
  auto none = PublicResolver::create({});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().to_string(), "no name servers given");
}

TEST_F(PublicFixture, RenewedHandleUsesTheSameClient) {
  server.set("relay.test", {{make_address_v4("192.0.2.10")}, {}, {}});
  auto resolver = make();
  ASSERT_TRUE(resolver);
  // renew gives a PublicResolver that shares the first one's client; servers() returns the very
  // same object. It keeps working after the original handle is dropped.
  auto renewed = std::dynamic_pointer_cast<PublicResolver>(resolver->renew());
  ASSERT_TRUE(renewed);
  EXPECT_EQ(&renewed->servers(), &resolver->servers());
  resolver.reset();
  EXPECT_TRUE(run(io, renewed->lookup_ipv4("relay.test")));
  EXPECT_EQ(renewed->describe(), "PublicResolver");
}

// --- both real layers, the system one with a stand-in lookup -----------------------------------

TEST_F(PublicFixture, LayeredOverTheRealLayers) {
  // The OsResolver's lookup always fails, so the public layer answers. The A answer is logged once
  // and cached, while TXT goes to the server on each pass.
  server.set("relay.test", {{make_address_v4("192.0.2.10")}, {}, {{"v=1"}}});
  auto logged = std::make_shared<log::CaptureSink>();
  log::ScopedSink sink(logged);
  auto pool = std::make_shared<async::BlockingPool>();
  OsSettings os;
  os.lookup = [](const std::string&) -> Result<Addresses> { return fail("no such host"); };
  Layered layered({std::make_shared<OsResolver>(pool, os), make()});
  EXPECT_EQ(layered.describe(),
            "Layered { layers: [OsResolver, PublicResolver], cache: 0 entries, ttl: 60s }");

  for (int i = 0; i < 2; ++i) {
    auto v4 = run(io, layered.lookup_ipv4("relay.test"));
    ASSERT_TRUE(v4) << v4.error().to_string();
    EXPECT_EQ(*v4, std::vector{make_address_v4("192.0.2.10")});
    auto txt = run(io, layered.lookup_txt("relay.test"));
    ASSERT_TRUE(txt) << txt.error().to_string();
    EXPECT_EQ(*txt, std::vector<std::string>{"v=1"});
  }
  EXPECT_EQ(server.udp_questions(), 3u);  // one A question, then every TXT one
  EXPECT_TRUE(logged->contains(
      "dns: relay.test answered by fallback resolver #1 after the system one gave nothing: "
      "[192.0.2.10]"));
  EXPECT_EQ(logged->records().size(), 1u);

  auto gone = run(io, layered.lookup_ipv4("gone.test"));
  ASSERT_FALSE(gone);
  // When both layers fail, the public layer's error is what comes back.
  EXPECT_EQ(gone.error().to_string(), "public name servers (A records): domain name not found");
}

TEST(LayeredStandard, AsksTheSystemThenTheGivenServers) {
  zodazador::test::FakeDnsServer server;
  // standard puts the system layer first and a public layer over exactly the given servers.
  auto layered = Layered::standard(std::make_shared<async::BlockingPool>(),
                                   {{server.address(), server.port(), false}});
  ASSERT_TRUE(layered) << layered.error().to_string();
  EXPECT_EQ((*layered)->describe(),
            "Layered { layers: [OsResolver, PublicResolver], cache: 0 entries, ttl: 60s }");
  auto pub = std::dynamic_pointer_cast<PublicResolver>((*layered)->layers().at(1));
  ASSERT_TRUE(pub);
  EXPECT_EQ(pub->servers(), (std::vector<NameServer>{{server.address(), server.port(), false}}));
}

}  // namespace
}  // namespace zodazador::dns
