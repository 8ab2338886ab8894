// The runtime end to end, started the way the service starts it (a Runtime, the run loop, a
// config maker over the product's endpoint factory): heartbeats over HTTPS to the test portal,
// a test device's tunnels over QUIC on loopback, the portal's replies taking effect, the portal
// going away and coming back, revocation, and a stop while a heartbeat is in flight.
#include <fmt/format.h>

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <future>
#include <thread>

#include "agent/src/run/run_loop.hpp"
#include "agent/tests/files_fixture.hpp"
#include "agent/tests/portal_fixture.hpp"
#include "base/src/async/blocking_pool.hpp"
#include "base/src/async/deadline.hpp"
#include "base/src/async/runtime.hpp"
#include "base/src/async/sleeper.hpp"
#include "testing/device/device.hpp"
#include "testing/support/async.hpp"
#include "testing/support/echo.hpp"
#include "testing/support/streams.hpp"
#include "testing/support/time_scale.hpp"

namespace zodazador::test {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
// Every socket in the test binds or dials this address: the door, the runtime's endpoints and the
// name server. Nothing leaves the machine.
const auto kLoopback = asio::ip::make_address("127.0.0.1");
// The portal answers this path through ScriptedReplyFn, so every heartbeat is recorded and may
// take a queued reply.
constexpr std::string_view kHeartbeat = "/api/link/heartbeat";

// A TCP door in front of the portal that can be shut (every connection cut, nothing accepted)
// and opened again on the same port: the portal going away for a while.
class Door {
 public:
  // `target` is the portal's own port. `port_` starts at 0, so the first open takes a free port,
  // and every later open binds that same port again. The agent's stored portal_url therefore stays
  // valid across a shut and an open.
  Door(asio::io_context& io, uint16_t target) : io_(io), target_(target) {}

  // Runs on the io thread through sync, because only the io thread's coroutines touch `acceptor_`
  // and `sockets_`. For example, the first bind to port 0 gets a port such as 45000, which is kept
  // in `port_` and reused by the next open.
  void open() {
    sync([this] {
      acceptor_.emplace(io_, asio::ip::tcp::endpoint(kLoopback, port_));
      port_ = acceptor_->local_endpoint().port();
      asio::co_spawn(io_, accept(), asio::detached);
    });
  }
  // Closing the acceptor makes its pending accept fail, so accept() returns. Closing each live
  // socket makes a pump's read or write fail, and that pump then closes both sides of its pair.
  // Expired entries are skipped.
  void shut() {
    sync([this] {
      std::error_code ignored;
      if (acceptor_) acceptor_->close(ignored);
      acceptor_.reset();
      for (auto& s : sockets_)
        if (auto p = s.lock()) p->close(ignored);
      sockets_.clear();
    });
  }
  uint16_t port() const { return port_; }

 private:
  // Blocks the caller until the io thread has run `fn`. Calling it from the io thread itself would
  // wait forever. Capturing by reference holds only because the caller waits here.
  void sync(std::function<void()> fn) {
    std::promise<void> done;
    asio::post(io_, [&] {
      fn();
      done.set_value();
    });
    done.get_future().wait();
  }

  // Each accepted connection gets a fresh connection to the portal. If that dial fails, the
  // inbound socket goes out of scope and is closed, and accepting goes on. An accept error ends
  // the loop, which is how shut stops it.
  asio::awaitable<void> accept() {
    auto* acceptor = &*acceptor_;
    for (;;) {
      auto [ec, socket] =
          co_await acceptor->async_accept(asio::experimental::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      auto in = std::make_shared<asio::ip::tcp::socket>(std::move(socket));
      auto out = std::make_shared<asio::ip::tcp::socket>(io_);
      auto [cec] = co_await out->async_connect({kLoopback, target_},
                                               asio::experimental::as_tuple(asio::use_awaitable));
      if (cec) continue;
      // Only connected pairs are tracked, and only weakly: the pumps own the sockets, while shut
      // can still reach the ones alive.
      sockets_.push_back(in);
      sockets_.push_back(out);
      // There is one pump per direction. When either ends it closes both sockets, so the other
      // pump's next operation fails and it ends too.
      asio::co_spawn(io_, pump(in, out), asio::detached);
      asio::co_spawn(io_, pump(out, in), asio::detached);
    }
  }
  // Copies bytes until a read fails (a peer's orderly close counts, as an end-of-file error) or a
  // write fails.
  static asio::awaitable<void> pump(std::shared_ptr<asio::ip::tcp::socket> from,
                                    std::shared_ptr<asio::ip::tcp::socket> to) {
    std::array<char, 16384> buf;
    for (;;) {
      auto [ec, n] = co_await from->async_read_some(
          asio::buffer(buf), asio::experimental::as_tuple(asio::use_awaitable));
      if (ec) break;
      auto [wec, w] = co_await asio::async_write(*to, asio::buffer(buf, n),
                                                 asio::experimental::as_tuple(asio::use_awaitable));
      if (wec) break;
    }
    std::error_code ignored;
    from->close(ignored);
    to->close(ignored);
  }

  asio::io_context& io_;
  uint16_t target_;
  uint16_t port_ = 0;
  std::optional<asio::ip::tcp::acceptor> acceptor_;
  std::vector<std::weak_ptr<asio::ip::tcp::socket>> sockets_;
};

class RuntimeE2E : public files::StateDirTest {
 protected:
  // The order matters. The portal starts first so the door has a target. The io thread runs before
  // door->open, because open waits on that thread.
  void SetUp() override {
    StateDirTest::SetUp();
    portal = test::start_trusted_portal();
    ASSERT_TRUE(portal);
    portal->set_default(std::string(kHeartbeat), ScriptedReplyFn());
    io_thread = std::thread([this] { io.run(); });
    door.emplace(io, portal->port());
    door->open();

    // The stored state points the agent at the door, not at the portal, so shutting the door takes
    // the portal away from the agent only.
    files::State s = files::make_state(key.id);
    s.portal_url = fmt::format("https://127.0.0.1:{}", door->port());
    // Trusts the public key of `portal_seed` as "k1". That is the seed the minter signs passes
    // with.
    s.signing_keys = {{"k1", hex::encode(*crypto::public_key(portal_seed))}};
    paths = *files::binding_paths(state, key.id);
    ASSERT_TRUE(files::ensure_binding_dir(state, paths.dir));
    ASSERT_TRUE(files::write_atomic(files::agent_key_path(paths.dir), key.seed.span(),
                                    files::FileKind::Secret));
    ASSERT_TRUE(files::write_state(paths.dir, s));
  }

  // Stops the run loop and joins it before closing the device on the io thread. Then the io-bound
  // objects are released while the io thread still runs. The work guard goes last, so io.stop and
  // the join can end it.
  void TearDown() override {
    stop.fire();
    if (loop_thread.joinable()) loop_thread.join();
    if (dev) run([this]() -> asio::awaitable<void> { co_await dev->close(); });
    link.reset();
    dev.reset();
    echo.reset();
    work.reset();
    io.stop();
    io_thread.join();
    test::finish_trusted_portal(portal);
    StateDirTest::TearDown();
  }

  // The heartbeat answer: the next scripted one, else {"ok": true}.
  test::ScriptedReply ScriptedReplyFn() {
    test::ScriptedReply r;
    // Runs on the portal's side, hence the lock. Each heartbeat body is recorded before it is
    // answered, and queued replies are used first in, first out, one per heartbeat.
    r.responder = [this](const test::RecordedRequest& req) {
      std::lock_guard lock(mutex);
      heartbeats.push_back(req.json());
      test::ScriptedReply out = test::ScriptedReply::json(200, {{"ok", true}});
      if (!next.empty()) {
        out = next.front();
        next.pop_front();
      }
      return out;
    };
    return r;
  }
  // The queued reply goes to whichever heartbeat arrives next, not to a particular one.
  void answer_next(test::ScriptedReply r) {
    std::lock_guard lock(mutex);
    next.push_back(std::move(r));
  }
  size_t heartbeat_count() {
    std::lock_guard lock(mutex);
    return heartbeats.size();
  }

  // Starts the run loop the way the service does, with short timings.
  void start_runtime(std::chrono::milliseconds heartbeat = 500ms) {
    supervisor::AgentFactoryOptions options;
    options.name_servers = {{kLoopback, 9, false}};  // nobody outside is ever asked
    // Forces each endpoint onto loopback with a free port and records where to dial it. Every
    // restart of the endpoint appends an entry, so a second entry means the endpoint was bound
    // again.
    options.bind = [this](asio::any_io_executor ex, p2p::EndpointConfig config)
        -> asio::awaitable<Result<std::shared_ptr<p2p::Endpoint>>> {
      config.bind = {{kLoopback, 0}};
      auto endpoint = co_await p2p::Endpoint::bind(ex, std::move(config));
      if (endpoint) {
        // Only where to dial: the endpoint itself belongs to the runtime.
        std::lock_guard lock(mutex);
        endpoints.push_back({(*endpoint)->local_endpoints().at(0), (*endpoint)->id()});
      }
      co_return endpoint;
    };
    supervisor::SupervisorServices services;
    // One pool is shared by the services and the factory options.
    services.pool = std::make_shared<async::BlockingPool>();
    options.pool = services.pool;
    services.endpoint_factory = std::make_shared<supervisor::AgentEndpointFactory>(options);
    services.clock = std::make_shared<SystemClock>();
    services.sleeper = std::make_shared<async::RealSleeper>();
    // Captures `services` by value, so every config made later shares the same pool, factory,
    // clock and sleeper. The timings are short: heartbeats every 500 ms, and after failures
    // retries at 200 ms and then at most 400 ms, with no jitter. This lets offline and
    // reconnection show within `eventually`'s limit.
    supervisor::ConfigMaker maker = [services, heartbeat](const files::LoadedBinding& b) {
      auto c = main::binding_config(services, b);
      c.heartbeat_interval = heartbeat;
      c.tick = 100ms;
      c.files_retry = 100ms;
      c.heartbeat_backoff_initial = 200ms;
      c.heartbeat_backoff_max = 400ms;
      c.jitter = false;
      return c;
    };
    auto [queue, sender] = run::command_queue();
    commands.emplace(std::move(sender));
    // The loop thread owns a Runtime of two threads. run_on blocks until `stop` fires, and `ended`
    // is read only after this thread is joined.
    loop_thread = std::thread([this, maker, queue = std::move(queue)]() mutable {
      async::Runtime runtime(2);
      ended = run::run_on(runtime, std::move(queue), maker, stop, state, 100ms);
    });
  }

  // Waits (at most 20 s) until `done` holds.
  bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
    // The limit is scaled with test::scaled, so slower runs get proportionally more time. The
    // condition is polled every 20 ms.
    auto until = std::chrono::steady_clock::now() + test::scaled(limit);
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }
  std::string binding_state() {
    auto s = files::read_status(paths.dir);
    // Gives "" when the status file is absent or unreadable, so a waiting check keeps polling
    // instead of failing.
    return s && *s ? std::string(files::link_state_text((*s)->state)) : "";
  }

  // Starts `body` on the io executor and blocks the test thread until it ends (30 s, scaled). An
  // exception from the body is rethrown here, on the test thread.
  void run(std::function<asio::awaitable<void>()> body) {
    auto out = test::start(io.get_executor(), body());
    ASSERT_TRUE(eventually([&] { return out->done.load(); }, 30s)) << "the test body did not end";
    if (out->error) std::rethrow_exception(out->error);
  }

  struct Bound {
    asio::ip::udp::endpoint address;
    p2p::EndpointId id;
  };
  // The runtime's threads add to the list while the test reads it.
  std::optional<Bound> endpoint(size_t i) {
    std::lock_guard lock(mutex);
    if (i < endpoints.size()) return endpoints[i];
    return std::nullopt;
  }
  // After a restart, the last entry is the endpoint now serving.
  std::optional<Bound> newest_endpoint() {
    std::lock_guard lock(mutex);
    if (endpoints.empty()) return std::nullopt;
    return endpoints.back();
  }

  // Dials the newest endpoint.
  void dial() {
    auto ep = newest_endpoint();
    ASSERT_TRUE(ep);
    run([&, ep]() -> asio::awaitable<void> {
      // The device is started once and reused. The minter is built with this device's id so that
      // its passes name it. Later dials replace only `link`.
      if (!dev) {
        auto d = co_await device::Device::start(io.get_executor());
        CO_ASSERT(d);
        dev = *d;
        minter.emplace(portal_seed.clone(), key.id, dev->id_text());
      }
      auto l = co_await dev->connect(ep->address, ep->id);
      EXPECT_TRUE(l) << l.error().to_string();
      if (l) link = *l;
    });
  }
  std::string pass_to_echo() {
    device::PassOrder order;
    // Targets the echo server's TCP port for "ann@example", the user the heartbeat report and
    // status.json are later checked for.
    order.target = {"127.0.0.1", echo->endpoint().port(), "tcp"};
    order.sub = "ann@example";
    return *minter->mint(order);
  }
  // A tunnel to the echo target that has carried a first message.
  std::optional<p2p::BiStream> echo_tunnel() {
    // Stays empty if any CO_ASSERT in the body fails, since the body then ends before the
    // assignment.
    std::optional<p2p::BiStream> out;
    run([&]() -> asio::awaitable<void> {
      auto stream = co_await link->open_tcp(pass_to_echo());
      CO_ASSERT(stream);
      CO_ASSERT(co_await stream->send->write(test::bytes("hello")));
      std::vector<uint8_t> back(5);
      CO_ASSERT(co_await stream->recv->read_exact(back));
      EXPECT_EQ(test::text(back), "hello");
      out = std::move(*stream);
    });
    return out;
  }

  asio::io_context io;
  // Keeps io.run from returning while no work is queued; it is reset in TearDown.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
  std::thread io_thread;
  std::unique_ptr<test::TestPortal> portal;
  std::optional<Door> door;
  Seed portal_seed = *crypto::generate_seed();
  files::TestKey key = files::make_key();
  files::BindingPaths paths;

  // Guards `heartbeats`, `next` and `endpoints`, which the portal's threads, the runtime's threads
  // and the test thread all touch.
  std::mutex mutex;
  std::vector<json> heartbeats;
  std::deque<test::ScriptedReply> next;
  std::vector<Bound> endpoints;

  async::StopSignal stop;
  std::optional<run::CommandSender> commands;
  std::thread loop_thread;
  std::optional<supervisor::SupervisorEnd> ended;

  // Built on `io`, which is declared earlier and so already exists.
  std::unique_ptr<test::TcpEcho> echo = std::make_unique<test::TcpEcho>(io.get_executor());
  std::shared_ptr<device::Device> dev;
  std::optional<device::PassMinter> minter;
  std::shared_ptr<device::AgentLink> link;
};

TEST_F(RuntimeE2E, ServesABindingThroughTheRunLoopAndFollowsThePortal) {
  start_runtime();
  ASSERT_TRUE(eventually([&] { return binding_state() == "connected"; }))
      << "the signed heartbeat verified at the portal";
  // Besides the binding's directory, the state root also gets a status file that must reach
  // Connected.
  ASSERT_TRUE(eventually([&] {
    return files::read_status(state.root).value_or(std::nullopt) &&
           (*files::read_status(state.root))->state == files::LinkState::Connected;
  }));

  dial();
  ASSERT_TRUE(link);
  auto tunnel = echo_tunnel();
  ASSERT_TRUE(tunnel);
  // The next heartbeat reports it, with the direct path.
  size_t seen = heartbeat_count();
  // Looks only at heartbeats sent after the tunnel opened. `sessions_json` is a JSON text inside
  // the body, so it is parsed again, with "[]" when absent.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    for (size_t i = seen; i < heartbeats.size(); ++i) {
      auto reports = json::parse(heartbeats[i].value("sessions_json", "[]"));
      if (!reports.empty() && reports[0]["sub"] == "ann@example" && reports[0]["path"] == "direct")
        return true;
    }
    return false;
  }));
  // status.json follows once the agent has the heartbeat's answer, which may be after the portal
  // saw the request.
  EXPECT_TRUE(eventually([&] {
    auto status = files::read_status(paths.dir).value_or(std::nullopt);
    return status && status->active_tunnels.size() == 1 &&
           status->active_tunnels[0].user == "ann@example";
  })) << "status.json lists the tunnel by its user";

  // New settings restart the endpoint: the device dials the new one.
  Seed second = *crypto::generate_seed();
  // A reply carrying a second signing key is new settings: state.json is rewritten with both keys
  // and the endpoint is bound again.
  answer_next(test::ScriptedReply::json(
      200, {{"ok", true},
            {"signing_keys",
             {{{"kid", "k1"}, {"public_key_hex", hex::encode(*crypto::public_key(portal_seed))}},
              {{"kid", "k2"}, {"public_key_hex", hex::encode(*crypto::public_key(second))}}}}}));
  ASSERT_TRUE(eventually([&] { return endpoint(1).has_value(); })) << "a second endpoint";
  EXPECT_EQ(files::read_state(paths.dir).value()->signing_keys.size(), 2u);
  // The same device dials the newest endpoint, and a fresh tunnel is opened over it.
  dial();
  tunnel = echo_tunnel();
  ASSERT_TRUE(tunnel);

  // Withdrawn access closes the device's tunnel.
  answer_next(test::ScriptedReply::json(200, {{"ok", true}, {"gone", {{{"sub", "ann@example"}}}}}));
  // Passes when the read fails for any reason other than the deadline, or reads 0 bytes. For
  // example, a TimedOut error after 15 s means the tunnel stayed open, and the check fails.
  run([&]() -> asio::awaitable<void> {
    std::vector<uint8_t> byte(1);
    auto read = co_await async::with_deadline(tunnel->recv->read_some(byte), test::scaled(15s));
    // A time-out means the tunnel did not close in time.
    CO_ASSERT(read || !read.error().find<async::TimedOut>());
    EXPECT_FALSE(read && *read > 0) << "the tunnel ends";
  });

  // The portal goes away: tunnels keep working, the status says offline, and then comes back.
  door->shut();
  ASSERT_TRUE(eventually([&] { return binding_state() == "offline"; }));
  ASSERT_TRUE(echo_tunnel()) << "tunnels work while the portal is away";
  // Reopens on the same port, so the stored portal_url reaches the portal again.
  door->open();
  ASSERT_TRUE(eventually([&] { return binding_state() == "connected"; }));

  // Revocation wipes the binding.
  answer_next(test::ScriptedReply::json(200, {{"revoked", true}}));
  // Revocation removes both the agent's key and state.json from the binding directory.
  ASSERT_TRUE(eventually([&] { return binding_state() == "revoked"; }));
  EXPECT_FALSE(std::filesystem::exists(files::agent_key_path(paths.dir)));
  EXPECT_FALSE(std::filesystem::exists(files::state_path(paths.dir)));

  stop.fire();
  loop_thread.join();
  // A stop fired after revocation still ends the loop as Stopped.
  EXPECT_EQ(ended, supervisor::SupervisorEnd::Stopped);
}

TEST_F(RuntimeE2E, StopWhileAHeartbeatIsInFlightWaitsForItAndLeavesEveryFileWhole) {
  start_runtime();
  ASSERT_TRUE(eventually([&] { return binding_state() == "connected"; }));
  // The delay holds this answer back for 1.5 s. The rename shows afterwards whether the answer was
  // applied.
  test::ScriptedReply slow = test::ScriptedReply::json(200, {{"ok", true}, {"name", "renamed"}});
  slow.delay = 1500ms;
  answer_next(slow);
  size_t before = heartbeat_count();
  // Waits until a heartbeat has reached the portal after the reply was queued; that heartbeat
  // takes the slow reply. The stop then fires while that heartbeat is in flight.
  ASSERT_TRUE(eventually([&] { return heartbeat_count() > before; }));
  auto fired = std::chrono::steady_clock::now();
  stop.fire();
  loop_thread.join();
  auto took = std::chrono::steady_clock::now() - fired;
  EXPECT_EQ(ended, supervisor::SupervisorEnd::Stopped);
  // The join taking at least 1 s shows the stop waited for the delayed answer.
  EXPECT_GE(took, 1s) << "the pass in flight was finished first";
  EXPECT_LT(took, 60s) << "within three requests of the client's time-out";
  auto st = files::read_state(paths.dir);
  ASSERT_TRUE(st && *st) << "state.json whole";
  EXPECT_EQ((*st)->name, "renamed") << "the answer of the pass was applied";
  ASSERT_TRUE(files::read_status(paths.dir).value_or(std::nullopt));
  ASSERT_TRUE(files::read_status(state.root).value_or(std::nullopt));
  // A leftover ".tmp" file would mean a write was left unfinished when the loop ended.
  for (const auto& e : std::filesystem::directory_iterator(paths.dir))
    EXPECT_NE(e.path().extension(), ".tmp") << e.path();
}

}  // namespace
}  // namespace zodazador::test
