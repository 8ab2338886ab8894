#pragma once
// A binding's supervisor in virtual time: a state directory in a temporary folder, an endpoint
// factory whose handles report what the test sets, and a portal that answers heartbeats from a
// script and records what they carried.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <deque>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string_view>

#include "agent/src/supervisor/config.hpp"
#include "agent/src/supervisor/supervisor.hpp"
#include "agent/tests/files_fixture.hpp"
#include "base/src/async/blocking_pool.hpp"
#include "base/src/codec.hpp"
#include "testing/support/async.hpp"
#include "testing/support/virtual_time.hpp"

namespace zodazador::test {

using namespace std::chrono_literals;

// What the test makes a fake endpoint report; shared by every handle of one factory.
struct FakeNetwork {
  std::vector<supervisor::RelayStatus> relays;
  std::vector<asio::ip::address> addresses;
  size_t network_changes = 0;
  size_t closes = 0;
  bool hp_over_relay = false;
};

class FakeHandle final : public supervisor::EndpointHandle {
 public:
  explicit FakeHandle(std::shared_ptr<FakeNetwork> net) : net_(std::move(net)) {}
  asio::awaitable<void> close() override {
    ++net_->closes;
    co_return;
  }
  std::vector<supervisor::RelayStatus> relay_status() const override { return net_->relays; }
  std::vector<asio::ip::address> local_addresses() const override { return net_->addresses; }
  asio::awaitable<void> network_change() override {
    ++net_->network_changes;
    co_return;
  }
  bool set_hp_over_relay(bool value) override { return std::exchange(net_->hp_over_relay, value); }

 private:
  std::shared_ptr<FakeNetwork> net_;
};

class FakeFactory final : public supervisor::EndpointFactory {
 public:
  std::shared_ptr<FakeNetwork> net = std::make_shared<FakeNetwork>();
  std::vector<supervisor::EndpointSettings> starts;
  std::optional<std::string> fail_with;

  asio::awaitable<Result<std::unique_ptr<supervisor::EndpointHandle>>> start(
      const files::AgentKey&, const supervisor::EndpointSettings& settings,
      std::shared_ptr<tunnels::Tunnels>) override {
    starts.push_back(settings);
    if (fail_with) co_return fail(*fail_with);
    net->hp_over_relay = settings.hp_over_relay;
    co_return std::make_unique<FakeHandle>(net);
  }
};

// One heartbeat as the scripted portal saw it.
struct SeenHeartbeat {
  std::string agent_id;
  std::optional<std::string> relay;
  std::optional<std::string> sessions;
  uint64_t unix_time = 0;
};

// Answers heartbeats in order from its script, then with `fallback`.
class ScriptedPortal {
 public:
  using Answer = supervisor::HeartbeatAnswer;
  static Answer reply(int status, nlohmann::json body = nlohmann::json::object()) {
    return portal::Reply(static_cast<uint16_t>(status), std::move(body));
  }
  static Answer unreachable() { return fail("portal unreachable: down"); }

  void script(Answer a) { queue_.push_back(std::move(a)); }
  Answer fallback = reply(200, {{"ok", true}});
  std::vector<SeenHeartbeat> seen;

  // While set, a heartbeat in flight waits for the answer (in steps of one virtual second).
  bool held = false;

  std::function<asio::awaitable<Answer>(supervisor::HeartbeatRequest)> transport(
      std::shared_ptr<async::VirtualTime> vt) {
    return [this, vt](supervisor::HeartbeatRequest r) -> asio::awaitable<Answer> {
      seen.push_back({r.agent_id, r.relay, r.sessions, vt->unix_now()});
      while (held) co_await vt->sleep_for(std::chrono::seconds(1));
      if (queue_.empty()) co_return fallback;
      Answer a = std::move(queue_.front());
      queue_.pop_front();
      co_return a;
    };
  }

 private:
  std::deque<Answer> queue_;
};

// Memory-backed when the machine has room there: every pass of a supervisor writes status.json
// through the atomic writer, whose flushes to disk would make a long virtual schedule slow. A
// small /dev/shm (a container's 64 MiB) fills up under a loaded run, a browser under test keeping
// its shared memory there, and then the tests' own writes fail.
inline std::filesystem::path fast_temp_base() {
  constexpr std::uintmax_t kRoom = 256u << 20;
  std::error_code ec;
  auto space = std::filesystem::space("/dev/shm", ec);
  if (!ec && space.available >= kRoom) return "/dev/shm";
  return std::filesystem::temp_directory_path();
}

// A file the test wrote, or the code under test saved, read back. One that cannot be read ends
// the test with the reason (gtest reports the exception), instead of going on with a value that
// is not there.
template <class T>
T read_back(Result<std::optional<T>> read, std::string_view what) {
  if (!read) {
    throw std::runtime_error(fmt::format("cannot read {}: {}", what, read.error().to_string()));
  }
  if (!*read) throw std::runtime_error(fmt::format("{} is not there", what));
  return std::move(**read);
}

class SupervisorTest : public files::StateDirTest {
 protected:
  void SetUp() override {
    StateDirTest::SetUp();
    state.dir = state.root = fast_tmp / "zodazador";
    log::set_level(log::Level::Debug);
    paths = add_binding(key);
  }
  void TearDown() override {
    stop.fire();
    async::run_until_idle(io);
    // A probe still queued or on a pool thread hands its result to this io_context: it lands
    // before both go. A queued one counts: the thread started for it may take it at any time.
    EXPECT_TRUE(test::run_until(io, [&] { return pool->pending() == 0; }));
    async::run_until_idle(io);
    log::set_level(log::Level::Info);
    StateDirTest::TearDown();
  }

  supervisor::SupervisorConfig config() {
    supervisor::SupervisorConfig c;
    c.paths = paths;
    c.portal = std::make_shared<const portal::Portal>(portal::make_client(kPortal, 1));
    c.endpoint_factory = factory;
    c.clock = vt;
    c.sleeper = vt;
    c.pool = pool;
    c.tunnels = table;
    c.wall_nanos = [this] { return wall_nanos; };
    c.heartbeat_for_testing = portal.transport(vt);
    // By value: a probe runs on a pool thread that may still be in it when the test has ended.
    c.relay_probe_for_testing = [probes = probes](const std::string& url) {
      std::lock_guard lock(probes->mutex);
      probes->urls.push_back(url);
      return std::string("probed ") + url;
    };
    return c;
  }

  // Starts the supervisor and runs it until it waits.
  void start() {
    outcome = test::start(io.get_executor(), supervisor::run(config(), stop));
    async::run_until_idle(io);
  }
  void advance(std::chrono::steady_clock::duration d) { vt->advance(d, io); }

  files::Status status() {
    auto s = files::read_status(paths.dir);
    EXPECT_TRUE(s && *s);
    return s && *s ? **s : files::Status{};
  }
  size_t count_lines(std::string_view message) const {
    size_t n = 0;
    for (const auto& r : logs->records()) n += r.message == message;
    return n;
  }
  size_t count_logs(std::string_view text) const {
    size_t n = 0;
    for (const auto& r : logs->records()) n += r.message.find(text) != std::string::npos;
    return n;
  }

  // Rewrites the binding's state.json.
  void change_state(const std::function<void(files::State&)>& change) {
    auto s = read_back(files::read_state(paths.dir), "state.json");
    change(s);
    ASSERT_TRUE(files::write_state(paths.dir, s));
  }

  static constexpr std::string_view kPortal = "https://portal.example";
  test::TempDir fast_tmp{fast_temp_base()};
  asio::io_context io;
  std::shared_ptr<async::VirtualTime> vt = std::make_shared<async::VirtualTime>();
  std::shared_ptr<async::BlockingPool> pool = std::make_shared<async::BlockingPool>();
  std::shared_ptr<FakeFactory> factory = std::make_shared<FakeFactory>();
  std::shared_ptr<tunnels::Tunnels> table = tunnels::new_table(vt);
  ScriptedPortal portal;
  uint32_t wall_nanos = 0;
  struct Probes {
    std::mutex mutex;
    std::vector<std::string> urls;
  };
  std::shared_ptr<Probes> probes = std::make_shared<Probes>();
  files::TestKey key = files::make_key();
  files::BindingPaths paths;
  async::StopSignal stop;
  std::shared_ptr<test::Outcome<Result<supervisor::SupervisorEnd>>> outcome;
};

}  // namespace zodazador::test
