// Target resolution against fake lookups in virtual time: no test here asks a name server.
#include <gtest/gtest.h>

#include <asio.hpp>
#include <condition_variable>
#include <map>
#include <mutex>

#include "testing/support/async.hpp"
#include "testing/support/virtual_time.hpp"
#include "tunnel/src/agent/admission.hpp"

namespace zodazador::agent {
namespace {

using asio::ip::make_address;
using namespace std::chrono_literals;

// Answers from a fixed table; "hang.lan" blocks until released.
struct FakeResolver {
  std::map<std::string, Result<std::vector<asio::ip::address>>> answers;
  std::mutex mutex;
  std::condition_variable released_cv;
  bool released = false;
  int calls = 0;
  int hanging = 0;

  NameLookup lookup() {
    return [this](const std::string& host) -> Result<std::vector<asio::ip::address>> {
      std::unique_lock lock(mutex);
      ++calls;
      if (host == "boom.lan") throw std::runtime_error("resolver crashed");
      if (host == "hang.lan") {
        ++hanging;
        released_cv.wait(lock, [&] { return released; });
        --hanging;
        return std::vector<asio::ip::address>{make_address("192.168.1.9")};
      }
      auto it = answers.find(host);
      if (it == answers.end()) return fail("Host not found (authoritative)");
      return it->second;
    };
  }
  void release() {
    std::lock_guard lock(mutex);
    released = true;
    released_cv.notify_all();
  }
  int hanging_now() {
    std::lock_guard lock(mutex);
    return hanging;
  }
};

struct ResolveTest : ::testing::Test {
  asio::io_context io;
  std::shared_ptr<async::VirtualTime> time = std::make_shared<async::VirtualTime>();
  std::shared_ptr<async::BlockingPool> pool = std::make_shared<async::BlockingPool>();
  FakeResolver resolver;

  ResolveTest() {
    resolver.answers.emplace("localhost",
                             std::vector{make_address("127.0.0.1"), make_address("::1")});
    resolver.answers.emplace("nas.lan",
                             std::vector{make_address("192.168.1.20"), make_address("fd00::20")});
    resolver.answers.emplace("mixed.lan",
                             std::vector{make_address("192.168.1.20"), make_address("10.9.9.9")});
    resolver.answers.emplace("empty.lan", std::vector<asio::ip::address>{});
  }
  ~ResolveTest() override {
    resolver.release();  // no job may outlive the resolver it calls
    pool->shutdown();
    pool->wait_stopped(5s);
  }

  std::shared_ptr<const AgentSettings> settings(BindingMode mode,
                                                std::vector<std::string> allow = {}) {
    auto rules = parse_allow_rules(allow);
    EXPECT_TRUE(rules.has_value());
    return make_agent_settings(rules.value_or(std::vector<AllowRule>{}), mode, false,
                               tunnels::new_table(time), {pool, resolver.lookup(), time});
  }

  // Runs a resolution to its end (the lookup itself runs on a pool thread).
  template <class T>
  T finish(asio::awaitable<T> task) {
    return test::finish(io, std::move(task), 2000ms);
  }
};

std::string text_of(const Result<std::vector<asio::ip::tcp::endpoint>>& r) {
  if (!r) return r.error().to_string();
  std::string out;
  for (const auto& e : r.value()) {
    out += (out.empty() ? "" : " ") + e.address().to_string() + "#" + std::to_string(e.port());
  }
  return out;
}

TEST_F(ResolveTest, ResolveTargetResults) {
  struct Case {
    const char* host;
    std::string want;
  };
  const Case cases[] = {
      {"nas.lan", "192.168.1.20#3389 fd00::20#3389"},
      {"empty.lan", ""},
      {"unknown.lan", "resolve target: Host not found (authoritative)"},
      {"boom.lan", "resolve target: the lookup failed"},
  };
  auto s = settings(BindingMode::Self);
  for (const Case& c : cases) {
    EXPECT_EQ(text_of(finish(resolve_target(s, "device", c.host, 3389))), c.want) << c.host;
  }
  // IP literals are taken as they are, without asking the resolver.
  const int calls = resolver.calls;
  EXPECT_EQ(text_of(finish(resolve_target(s, "device", "10.0.0.7", 22))), "10.0.0.7#22");
  EXPECT_EQ(text_of(finish(resolve_target(s, "device", "fe80::1", 22))), "fe80::1#22");
  EXPECT_EQ(resolver.calls, calls);
  EXPECT_EQ(s->resolve_permits->available(), 32u);
}

TEST_F(ResolveTest, ClosedPermitsMeanTheAgentIsStopping) {
  auto s = settings(BindingMode::Self);
  s->resolve_permits->close();
  EXPECT_EQ(text_of(finish(resolve_target(s, "device", "nas.lan", 80))),
            "resolve target: the agent is stopping");
  EXPECT_EQ(resolver.calls, 0);
}

TEST_F(ResolveTest, ThirtyThirdLookupTimesOutWhileThirtyTwoHang) {
  auto s = settings(BindingMode::Self);
  std::vector<std::shared_ptr<test::Outcome<Result<std::vector<asio::ip::tcp::endpoint>>>>> runs;
  // Thirty-two devices with one lookup each take every permit; a thirty-third device's waits.
  for (int i = 0; i < 33; ++i) {
    runs.push_back(test::start(io.get_executor(),
                               resolve_target(s, "device " + std::to_string(i), "hang.lan", 5900)));
  }
  // Time moves only once every lookup's deadline is set: on a busy machine the last one may
  // start after the 32 have reached the resolver.
  ASSERT_TRUE(test::run_until(
      io, [&] { return resolver.hanging_now() == 32 && time->sleepers() == runs.size(); }));
  EXPECT_EQ(s->resolve_permits->available(), 0u);

  time->advance(5s - 1ms, io);
  for (auto& r : runs) EXPECT_FALSE(r->done.load());
  time->advance(1ms, io);
  ASSERT_TRUE(test::run_until(io, [&] {
    return std::all_of(runs.begin(), runs.end(), [](auto& r) { return r->done.load(); });
  }));
  for (auto& r : runs) {
    ASSERT_FALSE(r->error);
    EXPECT_EQ(text_of(*r->value), "resolve target: no answer within 5 s");
  }
  // The hanging lookups still hold their permits until they return.
  EXPECT_EQ(s->resolve_permits->available(), 0u);
  resolver.release();
  ASSERT_TRUE(test::run_until(io, [&] { return s->resolve_permits->available() == 32; }));
  EXPECT_EQ(text_of(finish(resolve_target(s, "device 0", "nas.lan", 1))),
            "192.168.1.20#1 fd00::20#1");
}

// One device whose names never resolve holds no more than eight permits: another device's lookup
// goes on at once, and an IP literal needs none at all, even while every permit is held. Its
// lookups past the eighth wait and run out of time.
TEST_F(ResolveTest, OneDevicesHangingLookupsLeaveOthersTheirPermits) {
  auto s = settings(BindingMode::Self);
  std::vector<std::shared_ptr<test::Outcome<Result<std::vector<asio::ip::tcp::endpoint>>>>> runs;
  for (int i = 0; i < 20; ++i)
    runs.push_back(test::start(io.get_executor(), resolve_target(s, "greedy", "hang.lan", 80)));
  ASSERT_TRUE(test::run_until(
      io, [&] { return resolver.hanging_now() == 8 && time->sleepers() == runs.size(); }));
  EXPECT_EQ(s->resolve_permits->available(), 24u);
  EXPECT_EQ(text_of(finish(resolve_target(s, "another", "nas.lan", 3389))),
            "192.168.1.20#3389 fd00::20#3389");

  // Every endpoint permit held (24 more devices, one each): a literal still resolves.
  for (int i = 0; i < 24; ++i) {
    runs.push_back(test::start(io.get_executor(),
                               resolve_target(s, "device " + std::to_string(i), "hang.lan", 80)));
  }
  ASSERT_TRUE(test::run_until(
      io, [&] { return resolver.hanging_now() == 32 && time->sleepers() == runs.size(); }));
  EXPECT_EQ(s->resolve_permits->available(), 0u);
  const int calls = resolver.calls;
  EXPECT_EQ(text_of(finish(resolve_target(s, "greedy", "192.168.1.7", 22))), "192.168.1.7#22");
  EXPECT_EQ(resolver.calls, calls);

  time->advance(5s, io);
  ASSERT_TRUE(test::run_until(io, [&] {
    return std::all_of(runs.begin(), runs.end(), [](auto& r) { return r->done.load(); });
  }));
  EXPECT_EQ(resolver.hanging_now(), 32) << "the greedy device's twelve never reached the resolver";
  resolver.release();
  ASSERT_TRUE(test::run_until(io, [&] { return s->resolve_permits->available() == 32; }));
}

// Four or five devices whose names never resolve, each with twice its eight lookups waiting:
// the first holds eight permits and each of the others one, and the devices that come while they
// hang get their names looked up at once, one after another.
TEST_F(ResolveTest, DevicesWhoseNamesHangLeaveTheOthersTheirLookups) {
  for (int hanging : {4, 5}) {
    SCOPED_TRACE(hanging);
    auto s = settings(BindingMode::Self);
    std::vector<std::shared_ptr<test::Outcome<Result<std::vector<asio::ip::tcp::endpoint>>>>> runs;
    for (int d = 0; d < hanging; ++d)
      for (int i = 0; i < 16; ++i)
        runs.push_back(test::start(
            io.get_executor(), resolve_target(s, "holder " + std::to_string(d), "hang.lan", 80)));
    const int held = 8 + hanging - 1;
    ASSERT_TRUE(test::run_until(
        io, [&] { return resolver.hanging_now() == held && time->sleepers() == runs.size(); }));
    EXPECT_EQ(s->resolve_permits->available(), size_t(32 - held));
    for (int d = 0; d < 10; ++d)
      EXPECT_EQ(text_of(finish(resolve_target(s, "device " + std::to_string(d), "nas.lan", 22))),
                "192.168.1.20#22 fd00::20#22")
          << d;

    time->advance(5s, io);
    ASSERT_TRUE(test::run_until(io, [&] {
      return std::all_of(runs.begin(), runs.end(), [](auto& r) { return r->done.load(); });
    }));
    resolver.release();
    ASSERT_TRUE(test::run_until(io, [&] { return s->resolve_permits->available() == 32; }));
    std::lock_guard lock(resolver.mutex);
    resolver.released = false;
  }
}

TEST_F(ResolveTest, ResolveAndCheckTargetAppliesTheMode) {
  auto self = settings(BindingMode::Self);
  auto gateway = settings(BindingMode::Gateway, {"192.168.1.0/24:3389/tcp", "fd00::/8:3389/tcp"});
  auto verdict = [&](std::shared_ptr<const AgentSettings> s, const char* host, uint16_t port,
                     const char* kind) {
    auto r = finish(resolve_and_check_target(s, "device", host, port, kind));
    return r ? r->address().to_string() + "#" + std::to_string(r->port()) : r.error().to_string();
  };
  EXPECT_EQ(verdict(self, "localhost", 8080, "web"), "127.0.0.1#8080");
  EXPECT_EQ(verdict(self, "nas.lan", 3389, "tcp"), "this agent reaches only its own machine");
  EXPECT_EQ(verdict(self, "empty.lan", 3389, "tcp"), "target does not resolve");
  EXPECT_EQ(verdict(self, "unknown.lan", 3389, "tcp"),
            "resolve target: Host not found (authoritative)");
  EXPECT_EQ(verdict(gateway, "nas.lan", 3389, "tcp"), "192.168.1.20#3389");
  EXPECT_EQ(verdict(gateway, "nas.lan", 3389, "web"), "target is not on the allow-list");
  EXPECT_EQ(verdict(gateway, "mixed.lan", 3389, "tcp"), "target is not on the allow-list");
  EXPECT_EQ(verdict(gateway, "localhost", 3389, "tcp"), "target is not on the allow-list");
}

}  // namespace
}  // namespace zodazador::agent
