// The service under a real systemd: a Debian 12 root booted with systemd-nspawn (see
// testing/support/systemd_container.hpp), the program installed at /opt/zodazador/zodazador, and
// then what a user does: install and start, status, stop and start, a crash and systemd's
// restart, enrolments through the link pipe against the test portal, heartbeats, tunnels in self
// and gateway mode under the confined unit, polkit reading the rule, and the removal. The
// container shares a network namespace of the test's own with the portal, the device and the
// targets, so nothing leaves the machine.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <thread>

#include "agent/src/run/run_loop.hpp"
#include "agent/src/system/pipe_client.hpp"
#include "base/src/codec.hpp"
#include "base/src/crypto.hpp"
#include "base/src/json_secret.hpp"
#include "testing/device/device.hpp"
#include "testing/portal/test_portal.hpp"
#include "testing/support/async.hpp"
#include "testing/support/echo.hpp"
#include "testing/support/eventually.hpp"
#include "testing/support/netns.hpp"
#include "testing/support/systemd_container.hpp"
#include "testing/support/temp_dir.hpp"

namespace zodazador::test {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr const char* kInstalledProgram = "/opt/zodazador/zodazador";
constexpr const char* kUnit = "/etc/systemd/system/zodazador.service";
constexpr const char* kRule = "/etc/polkit-1/rules.d/50-zodazador.rules";
constexpr const char* kSocket = "/run/zodazador/service.sock";
constexpr std::chrono::milliseconds kServiceLineDeadline = 30s;
const std::string kLoopback = "127.0.0.1";
const std::string kTcp = "tcp";

std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The real user id of process `pid`.
uid_t uid_of(pid_t pid) {
  std::istringstream in(file_text("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Uid:", 0) == 0) return static_cast<uid_t>(std::stoul(line.substr(4)));
  }
  return static_cast<uid_t>(-1);
}

// The IPv4 UDP ports that process `pid` holds sockets on.
std::set<uint16_t> udp_ports(pid_t pid) {
  const std::filesystem::path proc = "/proc/" + std::to_string(pid);
  std::set<std::string> inodes;
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator(proc / "fd", ec)) {
    std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
    if (target.rfind("socket:[", 0) == 0) inodes.insert(target.substr(8, target.size() - 9));
  }
  std::set<uint16_t> ports;
  std::istringstream table(file_text(proc / "net" / "udp"));
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::vector<std::string> f{std::istream_iterator<std::string>(fields), {}};
    if (f.size() < 10 || !inodes.contains(f[9])) continue;
    ports.insert(static_cast<uint16_t>(std::stoul(f[1].substr(f[1].find(':') + 1), nullptr, 16)));
  }
  return ports;
}

// How systemctl shows a time span of whole seconds: "10min 21s", "45s", "2min".
std::string timespan(std::chrono::seconds s) {
  auto min = s.count() / 60, sec = s.count() % 60;
  if (min == 0) return fmt::format("{}s", sec);
  if (sec == 0) return fmt::format("{}min", min);
  return fmt::format("{}min {}s", min, sec);
}

class SystemdEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = SystemdContainer::cannot_run()) GTEST_SKIP() << *why;
    if (!ns_.ok()) GTEST_SKIP() << "no network namespace: " << ns_.why();

    // The portal, the device and the self-mode target live in the namespace the container
    // shares; the gateway target is on this side of the namespace's link, another host to it.
    std::string failed;
    ASSERT_TRUE(ns_.inside([&] {
      io_thread_ = std::thread([this] { io_.run(); });
      self_target_ = std::make_unique<TcpEcho>(io_.get_executor());
      auto started = TestPortal::start();
      if (started) {
        portal_ = std::move(*started);
      } else {
        failed = started.error().to_string();
      }
    }));
    ASSERT_TRUE(portal_) << failed;
    gateway_target_ =
        std::make_unique<TcpEcho>(io_.get_executor(), asio::ip::address(ns_.host_address()));
    portal_->set_default("/api/logout", ScriptedReply::json(200, nlohmann::json::object()));
    portal_->set_default("/api/link/heartbeat", ScriptedReply::json(200, {{"ok", true}}));

    // The installed folder: the test build, which points the link pipe at the portal through
    // the file next to it.
    std::filesystem::path opt = tmp_ / "opt";
    std::filesystem::create_directories(opt);
    std::filesystem::permissions(opt, std::filesystem::perms(0755));
    std::filesystem::copy_file(ZZ_PROGRAM_FOR_TESTING, opt / "zodazador");
    std::filesystem::copy_file(portal_->ca_file(), opt / "portal-ca.pem");
    std::filesystem::permissions(opt / "portal-ca.pem", std::filesystem::perms(0644));
    std::ofstream(opt / "portal-for-testing.json") << nlohmann::json{
        {"url", portal_->url()},
        {"ca_file", "/opt/zodazador/portal-ca.pem"}}.dump();

    const auto t0 = std::chrono::steady_clock::now();
    std::string why;
    if (!box_.boot(opt, &ns_, why)) {
      // What the machine does not allow is no fault of the service; a container that starts and
      // then does not come up is one of the test's.
      if (box_.refused()) GTEST_SKIP() << "no container can be made here: " << why;
      FAIL() << why;
    }
    std::cout << "booted in "
              << std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count()
              << " s\n";
  }

  void TearDown() override {
    if (HasFailure() && box_.booted()) {
      std::cout << "--- the service's journal\n"
                << box_.run({"journalctl", "-b", "--no-pager", "-u", "zodazador"}).out;
      std::cout << "--- its log file\n"
                << file_text(box_.outside("/var/lib/zodazador/Logs/zodazador-agent.log"));
    }
    if (device_) {
      (void)finish(io_.get_executor(), device_->close(), 20s);
      device_.reset();
    }
    if (portal_) portal_->stop();
    self_target_.reset();
    gateway_target_.reset();
    work_.reset();
    io_.stop();
    if (io_thread_.joinable()) io_thread_.join();
  }

  ProcessResult z(std::vector<std::string> args) {
    args.insert(args.begin(), kInstalledProgram);
    ProcessResult r = box_.run(std::move(args));
    EXPECT_FALSE(r.timed_out);
    return r;
  }
  std::string systemctl_value(const std::string& property) const {
    return box_.output({"systemctl", "show", "--value", "-p", property, "zodazador"});
  }
  pid_t main_pid() const {
    std::string v = systemctl_value("MainPID");
    return v.empty() ? 0 : static_cast<pid_t>(std::stol(v));
  }
  bool active() const { return box_.output({"systemctl", "is-active", "zodazador"}) == "active"; }
  // The service's process as this side sees it, once systemd reports it running.
  pid_t running_service() const {
    pid_t pid = 0;
    eventually(
        [&] {
          pid = active() ? box_.outside_pid(main_pid()) : 0;
          return pid != 0;
        },
        60s);
    return pid;
  }

  system::PipeClientSettings pipe() {
    system::PipeClientSettings s;
    s.socket_path = box_.outside(kSocket);
    s.service_pid = [this]() -> Result<pid_t> {
      pid_t pid = box_.outside_pid(main_pid());
      if (pid == 0) return fail("the service does not run");
      return pid;
    };
    s.start_service = []() -> Result<void> { return fail("the test starts the service itself"); };
    return s;
  }

  // Links the machine by one-time code through the pipe; the portal offers `body` for the key
  // the service sends. The new agent id.
  std::string enrol(nlohmann::json body) {
    body["signing_keys"] = {{{"kid", "k1"}, {"public_key_hex", hex::encode(portal_public_)}}};
    // The service offers the keys of the links it has first; the portal turns each down as one
    // that belongs to another database, and takes the fresh key that comes after them. (A
    // conflict for a fresh key ends the enrolment: only existing keys are tried again.)
    const size_t posts_before = portal_->count("/api/link/enroll");
    for (size_t i = 0; i < linked_.size(); ++i) {
      portal_->script("/api/link/enroll",
                      ScriptedReply::json(409, nlohmann::json::object({{"error", "conflict"}})));
    }
    portal_->script("/api/link/enroll", ScriptedReply::enrol_offered_key(std::move(body)));
    auto c = system::connect_link_pipe(pipe());
    if (!c) {
      ADD_FAILURE() << c.error().to_string();
      return {};
    }
    EXPECT_TRUE(c->write_request(
        json::secret_line(nlohmann::json{{"v", 1}, {"method", "code"}, {"code", "ABC-1"}})));
    auto line = c->read_line(kServiceLineDeadline);
    if (!line || !*line) {
      ADD_FAILURE() << "no answer to the enrolment";
      return {};
    }
    nlohmann::json done = nlohmann::json::parse(**line, nullptr, false);
    EXPECT_EQ(done["ok"], true) << done.dump();
    std::vector<RecordedRequest> posts = portal_->requests("/api/link/enroll");
    EXPECT_EQ(posts.size(), posts_before + linked_.size() + 1);
    std::set<std::string> offered;
    for (size_t i = posts_before; i + 1 < posts.size(); ++i) {
      offered.insert(posts[i].json().value("public_key_hex", ""));
    }
    EXPECT_EQ(offered, linked_) << "the existing links' keys were not offered first";
    const std::string id = done.value("agent_id", "");
    linked_.insert(id);
    return id;
  }

  // Dials the binding `agent_id` and carries "hello" to `target` and back. Its endpoint is one
  // of the UDP ports the service `pid` opened since `before`; other sockets of the service come
  // and go meanwhile, and the endpoint may bind after one of them, so ports seen later are
  // dialled too.
  bool tunnel(const std::string& agent_id, pid_t pid, const std::set<uint16_t>& before,
              const asio::ip::tcp::endpoint& target) {
    std::set<uint16_t> tried;
    std::string failed;
    EXPECT_TRUE(eventually(
        [&] {
          std::set<uint16_t> fresh;
          for (uint16_t p : udp_ports(pid)) {
            if (!before.contains(p) && tried.insert(p).second) fresh.insert(p);
          }
          if (fresh.empty()) return false;
          failed = finish(io_.get_executor(), hello(agent_id, fresh, target), 60s);
          return failed.empty();
        },
        120s))
        << failed;
    return failed.empty() && !tried.empty();
  }
  // What went wrong, empty when nothing did.
  asio::awaitable<std::string> hello(std::string agent_id, std::set<uint16_t> ports,
                                     asio::ip::tcp::endpoint target) {
    if (!device_) {
      auto d = co_await device::Device::start(io_.get_executor());
      if (!d) co_return d.error().to_string();
      device_ = *d;
    }
    auto id = device::parse_endpoint_id(agent_id);
    if (!id) co_return id.error().to_string();
    std::string failed = "no endpoint answered";
    for (uint16_t port : ports) {
      auto link = co_await device_->connect(
          asio::ip::udp::endpoint(asio::ip::make_address_v4(kLoopback), port), *id);
      if (!link) {
        failed = link.error().to_string();
        continue;
      }
      device::PassMinter minter(portal_seed_.clone(), agent_id, device_->id_text());
      device::PassOrder order;
      order.target = {target.address().to_string(), target.port(), kTcp};
      auto pass = minter.mint(order);
      if (!pass) co_return pass.error().to_string();
      auto stream = co_await (*link)->open_tcp(*pass);
      if (!stream) co_return stream.error().to_string();
      const std::vector<uint8_t> sent = {'h', 'e', 'l', 'l', 'o'};
      auto wrote = co_await stream->send->write(sent);
      if (!wrote) co_return wrote.error().to_string();
      std::vector<uint8_t> back(sent.size());
      auto read = co_await stream->recv->read_exact(back);
      if (!read) co_return read.error().to_string();
      co_return back == sent ? std::string() : std::string(back.begin(), back.end());
    }
    co_return failed;
  }

  TempDir tmp_;
  NetNs ns_;
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{
      io_.get_executor()};
  std::thread io_thread_;
  std::unique_ptr<TestPortal> portal_;
  std::unique_ptr<TcpEcho> self_target_;
  std::unique_ptr<TcpEcho> gateway_target_;
  std::shared_ptr<device::Device> device_;
  std::set<std::string> linked_;  // the agent ids enrolled so far
  Seed portal_seed_ = *crypto::generate_seed();
  crypto::PublicKey portal_public_ = *crypto::public_key(portal_seed_);
  // Last, so that it powers off first.
  SystemdContainer box_{tmp_ / "container"};
};

// Skips where no container can boot (not root, no systemd-nspawn, no cgroups for systemd) and
// where the root of `bash scripts/systemd-root` has not been made: the test never makes it.
TEST_F(SystemdEndToEnd, TheConfinedServiceAsAUserRunsIt) {
  const auto t0 = std::chrono::steady_clock::now();
  // The test build carries the sanitizers: the leak check at exit traces the process, which the
  // unit's system-call filter refuses, and would turn every clean stop into a failure. The
  // product is built without them.
  std::filesystem::path dropin = box_.outside(std::string(kUnit) + ".d");
  std::filesystem::create_directories(dropin);
  std::ofstream(dropin / "sanitizers.conf")
      << "[Service]\nEnvironment=ASAN_OPTIONS=detect_leaks=0\n";

  // Install and start: systemd runs it as its own account, with its socket.
  ProcessResult r = z({"install", "--start"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  // Started is said by saying nothing more.
  EXPECT_EQ(r.out, "Service ZODAZador installed (auto-start, user zodazador); starting it.\n");
  // The service's log file on (the marker the logging switch writes), for the report of
  // a failure; the service writes it from its next start.
  std::ofstream(box_.outside("/var/lib/zodazador/logging-on"));
  pid_t first = running_service();
  ASSERT_NE(first, 0) << box_.run({"systemctl", "status", "zodazador"}).out;
  r = box_.run({"systemctl", "status", "--no-pager", "zodazador"});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr("Active: active (running)"));
  EXPECT_EQ(box_.output({"systemctl", "is-enabled", "zodazador"}), "enabled");
  std::string account_uid = box_.output({"id", "-u", "zodazador"});
  ASSERT_FALSE(account_uid.empty()) << "no zodazador account";
  EXPECT_EQ(std::to_string(uid_of(first)), account_uid);
  EXPECT_EQ(file_text("/proc/" + std::to_string(first) + "/cmdline"),
            std::string(kInstalledProgram) + '\0' + "service" + '\0');
  EXPECT_TRUE(eventually([&] { return std::filesystem::is_socket(box_.outside(kSocket)); }, 20s));

  // The unit systemd loaded: the stop limit the runtime needs, and the confinement as systemd
  // itself rates it.
  EXPECT_EQ(systemctl_value("TimeoutStopUSec"), timespan(run::longest_stop()));
  // Rated twice: as loaded, and the file alone as the program wrote it.
  for (std::vector<std::string> rate :
       {std::vector<std::string>{"systemd-analyze", "security", "--no-pager", "zodazador.service"},
        std::vector<std::string>{"systemd-analyze", "security", "--no-pager", "--offline=true",
                                 kUnit}}) {
    r = box_.run(rate);
    const std::string overall = "Overall exposure level for zodazador.service: ";
    auto at = r.out.find(overall);
    ASSERT_NE(at, std::string::npos) << r.out << r.err;
    EXPECT_LE(std::stod(r.out.substr(at + overall.size())), 2.0) << r.out;
    std::cout << rate.back() << ": " << r.out.substr(at, r.out.find('\n', at) - at) << "\n";
  }

  r = z({"status"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("Not linked yet."));

  // Stop and start. Stopped by someone (`kill -STOP`), it still ends on `stop`, which returns
  // once it has: here its stop takes two seconds more (a drop-in's ExecStop), so a `stop` that
  // returned at once would leave it deactivating. (is-active ends with 3 for a stopped unit: its
  // text, not its status, says which.)
  std::ofstream(dropin / "slow-stop.conf") << "[Service]\nExecStop=/bin/sleep 2\n";
  ASSERT_EQ(box_.run({"systemctl", "daemon-reload"}).exit_code, 0);
  ASSERT_EQ(kill(first, SIGSTOP), 0);
  r = z({"stop"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(box_.run({"systemctl", "is-active", "zodazador"}).out, "inactive\n");
  std::filesystem::remove(dropin / "slow-stop.conf");
  ASSERT_EQ(box_.run({"systemctl", "daemon-reload"}).exit_code, 0);
  r = z({"start"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  pid_t second = running_service();
  ASSERT_NE(second, 0);
  EXPECT_NE(second, first);

  // A crash: systemd starts it again.
  ASSERT_EQ(kill(second, SIGKILL), 0);
  pid_t third = 0;
  EXPECT_TRUE(eventually(
      [&] {
        third = box_.outside_pid(main_pid());
        return third != 0 && third != second && active();
      },
      60s))
      << "systemd did not restart the killed service";
  EXPECT_EQ(systemctl_value("NRestarts"), "1");

  // A link in self mode through the pipe: the binding writes its files, heartbeats reach the
  // portal, and a device's tunnel reaches a target on this machine.
  std::set<uint16_t> before = udp_ports(third);
  const std::string self_id = enrol({{"database_id", 7},
                                     {"name", "office"},
                                     {"mode", "self"},
                                     {"allow", nlohmann::json::array()}});
  ASSERT_EQ(self_id.size(), 64u);
  const std::filesystem::path links = box_.outside("/var/lib/zodazador/links");
  EXPECT_TRUE(eventually(
      [&] {
        return file_text(links / self_id / "status.json").find("\"connected\"") !=
               std::string::npos;
      },
      60s))
      << file_text(links / self_id / "status.json");
  EXPECT_GE(portal_->count("/api/link/heartbeat"), 1u);
  // Its log folder, which the service makes itself under the unit's confinement.
  EXPECT_TRUE(std::filesystem::is_regular_file(
      box_.outside("/var/lib/zodazador/Logs/zodazador-agent.log")));
  EXPECT_TRUE(tunnel(self_id, third, before, self_target_->endpoint()));

  // A second link, in gateway mode: the tunnel reaches another host of the allow-list.
  before = udp_ports(third);
  const std::string gateway_id = enrol(
      {{"database_id", 8},
       {"name", "branch"},
       {"mode", "gateway"},
       {"allow", {fmt::format("{}:{}/tcp", ns_.subnet(), gateway_target_->endpoint().port())}}});
  ASSERT_EQ(gateway_id.size(), 64u);
  ASSERT_NE(gateway_id, self_id);
  EXPECT_TRUE(tunnel(gateway_id, third, before, gateway_target_->endpoint()));
  EXPECT_GE(gateway_target_->accepted(), 1u);
  EXPECT_TRUE(std::filesystem::exists(links / gateway_id / "state.json"));
  EXPECT_EQ(box_.outside_pid(main_pid()), third) << "the same process served it all";
  for (const std::string& id : {self_id, gateway_id}) {
    EXPECT_TRUE(std::filesystem::exists(links / id / "status.json")) << id;
  }
  EXPECT_THAT(portal_->problems(), ::testing::IsEmpty());

  // A user signed in at the machine stops and starts it through polkit's rule; an account
  // without a login session may not.
  ASSERT_EQ(box_.run({"useradd", "--create-home", "ann"}).exit_code, 0);
  ASSERT_EQ(box_.run({"useradd", "--create-home", "bob"}).exit_code, 0);
  auto as = [&](const std::string& user, bool session, const std::string& command) {
    std::vector<std::string> argv = {"systemd-run", "--quiet", "--wait",      "--pipe",
                                     "--collect",   "-p",      "User=" + user};
    // A login session at the machine's seat: polkit counts only those as local.
    if (session) {
      argv.insert(argv.end(), {"-p", "PAMName=login", "-p", "Environment=XDG_SEAT=seat0", "-p",
                               "Environment=XDG_SESSION_CLASS=user"});
    }
    argv.insert(argv.end(), {kInstalledProgram, command});
    return box_.run(argv);
  };
  r = as("bob", false, "stop");
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_EQ(r.err, fmt::format("error: this account may not stop the service; run it as root: "
                               "sudo {} stop\n",
                               kInstalledProgram));
  EXPECT_TRUE(active()) << "stopped by an account without a login session";
  r = as("ann", true, "stop");
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(eventually(
      [&] {
        // is-active ends with 3 for a stopped unit: its text, not its status, says which.
        return box_.run({"systemctl", "is-active", "zodazador"}).out == "inactive\n";
      },
      60s));
  // A foreground run on the state directory keeps the service out: `start` waits for the
  // failure and says why, the journal keeps the service's own words, and `status` gives the
  // reason while systemd waits to try again: an hour here, so that nothing but the `start` below
  // ends that wait.
  std::ofstream(dropin / "restart.conf") << "[Service]\nRestartSec=1h\n";
  ASSERT_EQ(box_.run({"systemctl", "daemon-reload"}).exit_code, 0);
  r = box_.run({"systemd-run", "--unit=zz-foreground", "--collect", "-p",
                "Environment=ASAN_OPTIONS=detect_leaks=0", kInstalledProgram, "run"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const std::string foreground =
      box_.output({"systemctl", "show", "--value", "-p", "MainPID", "zz-foreground"});
  EXPECT_TRUE(eventually(
      [&] {
        const std::string record = file_text(box_.outside("/var/lib/zodazador/agent.pid"));
        return !foreground.empty() && record.starts_with(foreground + " ");
      },
      20s))
      << "the foreground run did not take the state directory";
  const std::string kept_out =
      "another agent serves this state directory: a foreground run, process " + foreground;
  r = z({"start"});
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_EQ(r.err, "error: the service cannot start: " + kept_out +
                       " (it is tried again until it starts, or until `stop`)\n");
  r = z({"status"});
  EXPECT_THAT(r.out, HasSubstr("\nService:        starting (cannot start: " + kept_out + ")\n"));
  EXPECT_THAT(box_.run({"journalctl", "--no-pager", "-o", "cat", "-u", "zodazador"}).out,
              HasSubstr("error: service failed: another agent already serves /var/lib/zodazador: "
                        "a foreground `run` (process " +
                        foreground + ")"));
  // Its cause gone, `start` as the person signed in starts it now, while systemd waits to start
  // it again, and judges that start, not the failure before it.
  EXPECT_EQ(box_.run({"systemctl", "stop", "zz-foreground"}).exit_code, 0);
  r = as("ann", true, "start");
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "");
  third = running_service();
  ASSERT_NE(third, 0);
  r = z({"status"});
  EXPECT_THAT(r.out, Not(HasSubstr("Service:"))) << r.out;

  // polkit runs the rule without complaint: every rule file there is counts among those it ran,
  // and none of its own lines since the restart speaks of an error. Only the restarted polkitd's
  // own lines: the unit's journal holds systemd's too, such as a control group it could not
  // clean up in a container, which say nothing of the rule.
  EXPECT_TRUE(std::filesystem::exists(box_.outside(kRule)));
  r = box_.run({"systemctl", "restart", "polkit"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const std::string polkitd =
      box_.output({"systemctl", "show", "--value", "-p", "MainPID", "polkit"});
  ASSERT_NE(polkitd, "");
  ASSERT_NE(polkitd, "0");
  // A file in /etc stands for the one of the same name in /usr/share.
  const std::string rule_files =
      box_.output({"sh", "-c",
                   "ls /etc/polkit-1/rules.d /usr/share/polkit-1/rules.d | grep '[.]rules$' |"
                   " sort -u | wc -l"});
  std::string polkit;
  EXPECT_TRUE(eventually(
      [&] {
        polkit = box_.run({"journalctl", "-b", "--no-pager", "-o", "cat",
                           "_SYSTEMD_UNIT=polkit.service", "_PID=" + polkitd})
                     .out;
        return polkit.find("Finished loading, compiling and executing") != std::string::npos;
      },
      30s))
      << polkit;
  EXPECT_THAT(polkit, HasSubstr(fmt::format("Finished loading, compiling and executing {} rules",
                                            rule_files)))
      << polkit;
  EXPECT_THAT(polkit, Not(HasSubstr("rror"))) << polkit;

  // Removal: the service stops, unit and rule go, the state directory and the service account
  // stay (removed, the account's number would pass the files it owns to whoever gets it next).
  r = z({"uninstall"});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "Service removed. The state directory was left in place.\n");
  EXPECT_FALSE(std::filesystem::exists(box_.outside(kUnit)));
  EXPECT_FALSE(std::filesystem::exists(box_.outside(kRule)));
  EXPECT_EQ(systemctl_value("LoadState"), "not-found");
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(third)));
  EXPECT_TRUE(std::filesystem::exists(links / gateway_id / "state.json"));
  EXPECT_EQ(box_.output({"id", "-u", "zodazador"}), account_uid);
  std::cout << "the steps took "
            << std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count()
            << " s\n";
}

}  // namespace
}  // namespace zodazador::test
