// List requests over the link pipe: 1,000 one after another, then 1,000 with 8 clients at a time,
// against the agent service itself: the installed program's `service` process under the program's
// own service manager, in a root of its own (a mount namespace) and a network namespace that reaches
// only its own loopback, over a state directory with three links. The same requests against the
// product's service server inside this process come next, as the peer. The service lets one user
// hold two conversations, and takes only root and its own account where no login sessions are
// kept (as here): its 8 clients take turns as those two, while the peer's are 8 users at the
// computer, each of its own. Every client connects as the product's clients do, to the trusted
// socket first (root and the service account get in there). Prints requests per second and the
// median and 99th percentile latency, from connect to final line. No fixed target for those: the
// figures are the baseline for later changes.
//
// Then root's requests, one after another, while 4 accounts the service refuses each hold 3
// connections that never read their refusal (and open a new one for each that the service
// closes), as a user with subordinate ids could: target, a median under 10 ms. Its peer is
// root's median without them, the first round.
//
// Last, 300 accounts of the service's root, each opening connections in a loop as fast as the
// service lets it (connect, send a request, close without reading its refusal), while root asks
// one request after another and the service account, between them, asks with a connect that does
// not wait for room in the listen backlog: targets, a median under 5 ms and a 99th percentile
// under 50 ms for both, and no connect finding the backlog full. `--accounts-only` runs this
// round alone; it ends with a verdict line.

#include <errno.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <atomic>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "agent/src/files/files.hpp"
#include "agent/src/link_pipe/protocol.hpp"
#include "agent/src/session/service.hpp"
#include "agent/src/run/run_loop.hpp"
#include "base/src/codec.hpp"
#include "base/src/crypto.hpp"
#include "bench/common.hpp"
#include "testing/support/local_pipe.hpp"
#include "testing/support/netns.hpp"
#include "testing/support/program_process.hpp"

namespace zz = zodazador;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kRequests = 1000;
constexpr int kClients = 8;
const std::string kList = "{\"v\":1,\"method\":\"list\"}\n";
// A closed port on loopback: the links' portal.
constexpr const char* kNoPortal = "https://127.0.0.1:9";

// Connects as the service's clients do: to the trusted socket beside `socket` first, which the
// system turns other accounts away from, then to `socket`. Root when `uid` is none.
zz::platform::Fd connect_as_clients_do(const std::filesystem::path& socket,
                                       std::optional<uid_t> uid, zz::test::WhenFull full) {
  zz::platform::Fd fd;
  for (const auto& path : {zz::link_pipe::trusted_socket_path(socket), socket}) {
    fd = uid ? zz::test::connect_client_as(path, *uid, full) : zz::test::connect_client(path, full);
    if (fd.valid()) break;
  }
  return fd;
}

// One list request from its first connect to its final line, in milliseconds; negative when
// it failed. A "busy" answer (the service still ends this user's previous conversations), or the
// end without a line that a client of that user meets while the service writes one, is asked
// again and counted. A connect that does not wait (`full`) and finds the backlog full
// counts in `backlog_full` and fails the request.
double one_request(const std::filesystem::path& socket, std::optional<uid_t> uid,
                   std::atomic<int>& busy, zz::test::WhenFull full = zz::test::WhenFull::wait,
                   int* backlog_full = nullptr) {
  auto began = Clock::now();
  for (;;) {
    zz::platform::Fd fd = connect_as_clients_do(socket, uid, full);
    if (!fd.valid()) {
      if (errno == EAGAIN && backlog_full) ++*backlog_full;
      return -1;
    }
    // The service may close a connection it turns away before the request is written; what it
    // said, if anything, is read all the same.
    (void)zz::test::send_text(fd.get(), kList);
    auto line = zz::test::read_line(fd.get());
    // Cut off: the end, or a reset for the request it did not read.
    const bool cut_off = line ? line->empty() : errno == ECONNRESET;
    if (cut_off || (line && line->find("\"error\":\"busy\"") != std::string::npos)) {
      ++busy;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    if (!line || line->find("\"ok\":true") == std::string::npos) return -1;
    return std::chrono::duration<double, std::milli>(Clock::now() - began).count();
  }
}

void print(const char* what, std::vector<double> ms, double seconds, int failed, int busy) {
  std::printf(
      "  %-20s %7.0f requests/s   median %6.3f ms   p99 %6.3f ms   (%zu done, %d failed, %d "
      "busy answers asked again)\n",
      what, static_cast<double>(ms.size()) / seconds, zz::bench::quantile(ms, 0.5),
      zz::bench::quantile(ms, 0.99), ms.size(), failed, busy);
}

// How many links one list answer names, -1 without an answer.
int links_listed(const std::filesystem::path& socket) {
  zz::platform::Fd fd = zz::test::connect_client(socket);
  if (!fd.valid() || !zz::test::send_text(fd.get(), kList)) return -1;
  auto line = zz::test::read_line(fd.get());
  if (!line) return -1;
  int n = 0;
  for (size_t at = line->find("\"agent_id\""); at != std::string::npos;
       at = line->find("\"agent_id\"", at + 1)) {
    ++n;
  }
  return n;
}

// Both rounds against the socket at `socket`, once it lists the three links; the clients at a
// time connect as `users` in turn.
void measure(const std::filesystem::path& socket, const std::vector<uid_t>& users) {
  if (int n = links_listed(socket); n != 3) {
    std::printf("  the service lists %d links instead of 3; not measured\n", n);
    return;
  }
  {
    std::vector<double> ms;
    int failed = 0;
    std::atomic<int> busy{0};
    auto began = Clock::now();
    for (int i = 0; i < kRequests; ++i) {
      double t = one_request(socket, std::nullopt, busy);
      if (t < 0) {
        ++failed;
      } else {
        ms.push_back(t);
      }
    }
    print("one after another", ms, std::chrono::duration<double>(Clock::now() - began).count(),
          failed, busy.load());
  }
  std::mutex mutex;
  std::vector<double> ms;
  std::atomic<int> failed{0};
  std::atomic<int> busy{0};
  auto began = Clock::now();
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      std::vector<double> mine;
      for (int i = 0; i < kRequests / kClients; ++i) {
        double t = one_request(socket, users[static_cast<size_t>(c) % users.size()], busy);
        if (t < 0) {
          ++failed;
        } else {
          mine.push_back(t);
        }
      }
      std::lock_guard lock(mutex);
      ms.insert(ms.end(), mine.begin(), mine.end());
    });
  }
  for (auto& t : clients) t.join();
  print("8 at a time", ms, std::chrono::duration<double>(Clock::now() - began).count(),
        failed.load(), busy.load());
}

// The accounts that hold refused connections, and how many each holds.
constexpr uid_t kRefusedUsers[] = {3001, 3002, 3003, 3004};
constexpr size_t kHeldPerUser = 3;
// Root's requests while they do: at most this many, or for at most this long.
constexpr int kRootRequests = 300;
constexpr std::chrono::seconds kRootRoundLimit{60};

// A connection of account `uid` with its request sent, as soon as the service's backlog has room
// for it (counted in `opened`); none once `stop` is set.
zz::platform::Fd knock(const std::filesystem::path& socket, uid_t uid, const std::atomic<bool>& stop,
                       std::atomic<uint64_t>& opened) {
  while (!stop) {
    zz::platform::Fd fd = zz::test::connect_client_as(socket, uid);
    if (!fd.valid()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    ++opened;
    (void)zz::test::send_text(fd.get(), kList);
    return fd;
  }
  return {};
}

// One refused account: keeps `kHeldPerUser` connections open, each with a request sent and
// nothing read, and opens a new one as soon as the service has closed one. Counts the
// connections it opened.
void hold_refused(const std::filesystem::path& socket, uid_t uid, const std::atomic<bool>& stop,
                  std::atomic<uint64_t>& opened) {
  std::deque<zz::platform::Fd> held;
  while (!stop) {
    while (held.size() < kHeldPerUser && !stop) {
      zz::platform::Fd fd = knock(socket, uid, stop, opened);
      if (fd.valid()) held.push_back(std::move(fd));
    }
    std::vector<pollfd> polls;
    for (const auto& fd : held) polls.push_back({fd.get(), POLLRDHUP, 0});
    if (::poll(polls.data(), polls.size(), 10) <= 0) continue;
    for (size_t i = polls.size(); i-- > 0;) {
      if ((polls[i].revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
        held.erase(held.begin() + static_cast<std::ptrdiff_t>(i));
      }
    }
  }
}

// Root's list requests one after another while the refused accounts hold their connections.
void measure_with_refused_holders(const std::filesystem::path& socket) {
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> opened{0};
  std::vector<std::thread> holders;
  for (uid_t uid : kRefusedUsers) {
    holders.emplace_back([&, uid] { hold_refused(socket, uid, stop, opened); });
  }
  // Let them take their places first.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::vector<double> ms;
  int failed = 0;
  std::atomic<int> busy{0};
  auto began = Clock::now();
  for (int i = 0; i < kRootRequests && Clock::now() - began < kRootRoundLimit; ++i) {
    double t = one_request(socket, std::nullopt, busy);
    if (t < 0) {
      ++failed;
    } else {
      ms.push_back(t);
    }
  }
  double seconds = std::chrono::duration<double>(Clock::now() - began).count();
  stop = true;
  for (auto& t : holders) t.join();
  print("root, 4 refused hold", ms, seconds, failed, busy.load());
  std::printf("  (the 4 refused accounts opened %llu connections; target: median under 10 ms)\n",
              static_cast<unsigned long long>(opened.load()));
}

// The accounts that loop, numbered from here; they are accounts of the service's root.
constexpr uid_t kFirstLooper = 3101;
constexpr int kLoopers = 300;
// Root's and the service account's requests while they loop: each at most this many, in at most
// this long together.
constexpr int kBesideLoopers = 300;
constexpr std::chrono::seconds kLoopRoundLimit{90};
constexpr double kTargetMedianMs = 5;
constexpr double kTargetP99Ms = 50;

// Throw-away accounts in the copy of /etc that the service's root has, so that the machine's
// own stays untouched: the service sees real accounts without a login.
bool add_looping_accounts(const std::filesystem::path& etc) {
  std::ofstream passwd(etc / "passwd", std::ios::app), group(etc / "group", std::ios::app);
  for (uid_t uid = kFirstLooper; uid < kFirstLooper + kLoopers; ++uid) {
    const std::string name = "zzloop" + std::to_string(uid);
    passwd << name << ":x:" << uid << ":" << uid << "::/nonexistent:/usr/sbin/nologin\n";
    group << name << ":x:" << uid << ":\n";
  }
  return passwd.good() && group.good();
}

struct Latencies {
  std::vector<double> ms;
  int failed = 0;
  double median() const { return zz::bench::quantile(ms, 0.5); }
  double p99() const { return zz::bench::quantile(ms, 0.99); }
  double max() const { return zz::bench::quantile(ms, 1.0); }
  bool met() const {
    return !ms.empty() && failed == 0 && median() < kTargetMedianMs && p99() < kTargetP99Ms;
  }
};

void print_beside(const char* who, const Latencies& l) {
  std::printf("  %-34s median %7.3f ms   p99 %7.3f ms   max %7.3f ms   (%zu done, %d failed)\n",
              who, l.median(), l.p99(), l.max(), l.ms.size(), l.failed);
}

// Root's requests, and the service account's with connects that do not wait, taking turns while
// the accounts loop; true when both met the targets.
bool measure_beside_looping_accounts(const std::filesystem::path& socket, uid_t service_uid) {
  // The service's process: the peer of any connection it takes.
  pid_t service_pid = 0;
  {
    zz::platform::Fd probe = zz::test::connect_client(socket);
    auto peer = zz::platform::peer_credentials(probe.get());
    if (!peer) {
      std::printf("  the service's process is not known; not measured\n");
      return false;
    }
    service_pid = peer->pid;
  }
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> opened{0};
  std::vector<std::thread> loopers;
  for (uid_t uid = kFirstLooper; uid < kFirstLooper + kLoopers; ++uid) {
    // Each closes its connection without reading the refusal and opens the next.
    loopers.emplace_back([&, uid] {
      while (!stop) (void)knock(socket, uid, stop, opened);
    });
  }
  // Let them all get going first.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  Latencies root, service;
  int backlog_full = 0;
  std::atomic<int> busy{0};
  const uint64_t opened0 = opened;
  const double cpu0 = zz::bench::cpu_seconds(service_pid);
  const auto began = Clock::now();
  for (int i = 0; i < kBesideLoopers && Clock::now() - began < kLoopRoundLimit; ++i) {
    for (auto [who, uid, full] :
         {std::tuple{&root, std::optional<uid_t>(), zz::test::WhenFull::wait},
          std::tuple{&service, std::optional<uid_t>(service_uid), zz::test::WhenFull::fail}}) {
      double t = one_request(socket, uid, busy, full, &backlog_full);
      if (t < 0) {
        ++who->failed;
      } else {
        who->ms.push_back(t);
      }
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
  const double cpu = zz::bench::cpu_seconds(service_pid) - cpu0;
  const uint64_t refused = opened - opened0;
  stop = true;
  for (auto& t : loopers) t.join();

  print_beside("root, 300 accounts loop", root);
  print_beside("service account, connect no wait", service);
  std::printf(
      "  (the %d refused accounts opened %.0f connections a second; the service used %.0f %% of a "
      "core; %d of %zu connects that do not wait found the backlog full; %d busy answers asked "
      "again)\n",
      kLoopers, static_cast<double>(refused) / seconds, 100 * cpu / seconds, backlog_full,
      service.ms.size() + static_cast<size_t>(service.failed), busy.load());
  const bool met = root.met() && service.met() && backlog_full == 0;
  std::printf(
      "  verdict: %s (target: root's and the service account's median under %.0f ms and 99th "
      "percentile under %.0f ms, every request answered, no connect finding the backlog full)\n",
      met ? "MET" : "NOT MET", kTargetMedianMs, kTargetP99Ms);
  return met;
}

// Three links whose portal is a closed loopback port, so that nothing could reach a real one.
bool write_links(const zz::files::BindingPaths& state) {
  for (uint64_t db = 1; db <= 3; ++db) {
    auto seed = *zz::crypto::generate_seed();
    std::string id = zz::hex::encode(*zz::crypto::public_key(seed));
    zz::files::BindingPaths p = *zz::files::binding_paths(state, id);
    zz::files::State s;
    s.agent_id = id;
    s.database_id = db;
    s.name = "bench-" + std::to_string(db);
    s.mode = zz::files::BindingMode::Self;
    s.portal_url = kNoPortal;
    if (!zz::files::ensure_binding_dir(state, p.dir) ||
        !zz::files::write_atomic(zz::files::agent_key_path(p.dir), seed.span(),
                                 zz::files::FileKind::Secret) ||
        !zz::files::write_state(p.dir, s)) {
      return false;
    }
  }
  return true;
}

// The service's group is known only inside its root, where this process does not run: the
// files written here get the state directory's group, as they would from a root process there.
bool give_to_service_group(const zz::files::BindingPaths& state) {
  struct stat st {};
  if (::stat(state.dir.c_str(), &st) != 0) return false;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(state.dir / "links", ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (::lchown(it->path().c_str(), 0, st.st_gid) != 0) return false;
  }
  return !ec;
}

bool wait_for(const std::filesystem::path& path) {
  auto end = Clock::now() + std::chrono::seconds(20);
  while (!std::filesystem::exists(path)) {
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The agent service in its own root and network namespace, installed and started on
// construction, uninstalled (which stops it) on destruction.
class ServiceUnderTest {
 public:
  ServiceUnderTest(const std::filesystem::path& root, const zz::test::NetNs& ns)
      : root_(root), ns_(ns) {}
  ~ServiceUnderTest() {
    if (installed_) zodazador({"uninstall"});
  }

  // Empty when it runs, else why not.
  std::string start() {
    if (!zz::test::prepare_root(root_)) return "cannot prepare the root";
    if (!add_looping_accounts(root_ / "etc")) return "cannot add the looping accounts";
    std::filesystem::path opt = root_ / "opt" / "zodazador";
    std::error_code ec;
    std::filesystem::create_directories(opt, ec);
    std::filesystem::permissions(opt, std::filesystem::perms(0755), ec);
    std::filesystem::copy_file(ZZ_PROGRAM, opt / "zodazador", ec);
    if (ec) return "cannot copy the program: " + ec.message();
    zz::test::ProcessResult r = zodazador({"install", "--start"});
    installed_ = true;
    if (r.exit_code != 0) return "install --start: " + r.err;
    return "";
  }
  zz::files::BindingPaths state() const {
    std::filesystem::path dir = root_ / "var-lib" / "zodazador";
    return {dir, dir, true};
  }
  std::filesystem::path socket() const { return root_ / "run" / "zodazador" / "service.sock"; }

 private:
  zz::test::ProcessResult zodazador(std::vector<std::string> args) {
    args.insert(args.begin(), "/opt/zodazador/zodazador");
    zz::test::ProcessOptions o;
    o.root = root_;
    o.env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LANG=C.UTF-8"};
    zz::test::ProcessResult r;
    ns_.inside([&] { r = zz::test::run_process(args, o); });
    return r;
  }

  std::filesystem::path root_;
  const zz::test::NetNs& ns_;
  bool installed_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  bool accounts_only = false;
  CLI::App cli{"List requests over the link pipe, alone and beside refused callers."};
  cli.add_flag("--accounts-only", accounts_only,
               "only root's and the service account's requests while 300 refused accounts loop");
  CLI11_PARSE(cli, argc, argv);
  if (::geteuid() != 0) {
    std::fprintf(stderr,
                 "pipe_requests: run as root (it installs a service in a root of its own "
                 "and its clients connect as several users)\n");
    return 1;
  }
  zz::test::NetNs ns;
  if (!ns.ok()) {
    std::fprintf(stderr, "pipe_requests: no network namespace: %s\n", ns.why().c_str());
    return 1;
  }
  zz::bench::ScratchDir scratch;
  std::filesystem::path scratch_root = std::filesystem::path(scratch.path());
  std::filesystem::permissions(scratch_root, std::filesystem::perms(0755));

  if (!accounts_only) {
    std::printf("pipe_requests: %d list requests over the link pipe (3 links)\n", kRequests);
  }
  bool met = true;
  {
    ServiceUnderTest service(scratch_root / "root", ns);
    if (std::string why = service.start(); !why.empty()) {
      std::fprintf(stderr, "pipe_requests: the service did not start: %s\n", why.c_str());
      return 1;
    }
    // The run loop's first pass clears the offline marker; set after it, the marker keeps the
    // links below from being served, so only the pipe works.
    zz::files::BindingPaths state = service.state();
    if (!wait_for(state.dir / "status.json") || !zz::run::set_offline(state.dir, true) ||
        !write_links(state) || !give_to_service_group(state) || !wait_for(service.socket())) {
      std::fprintf(stderr, "pipe_requests: the service's state directory or socket is missing\n");
      return 1;
    }
    struct stat socket_st {};
    if (::stat(service.socket().c_str(), &socket_st) != 0) {
      std::fprintf(stderr, "pipe_requests: the service's socket is missing\n");
      return 1;
    }
    if (!accounts_only) {
      std::printf(" the service process (clients as root and the service account):\n");
      measure(service.socket(), {0, socket_st.st_uid});
      measure_with_refused_holders(service.socket());
    }
    std::printf(" the service process beside %d refused accounts that loop:\n", kLoopers);
    met = measure_beside_looping_accounts(service.socket(), socket_st.st_uid);
  }
  if (accounts_only) return met ? 0 : 2;

  // The peer: the product's service server inside this process, over the same kind of links.
  zz::files::BindingPaths state{scratch_root / "state", scratch_root / "state", true};
  if (!write_links(state)) {
    std::fprintf(stderr, "pipe_requests: cannot write the links\n");
    return 1;
  }
  zz::link_pipe::ServerSettings settings;
  settings.socket_path = scratch_root / "run" / "service.sock";
  // Its clients are people at this computer, each in a login session of its own.
  settings.admission.logind_runs = [] { return true; };
  settings.admission.session_of = [](const zz::platform::PeerCredentials& peer) {
    return zz::Result<std::optional<zz::platform::LoginSession>>(
        zz::platform::LoginSession{std::to_string(peer.uid), peer.uid, false, "user"});
  };
  auto [queue, sender] = zz::run::command_queue();
  auto server =
      zz::session::service_server(sender, settings, state, zz::portal::make_client(kNoPortal, 1));
  std::thread serving([&] { server->serve(); });
  if (!wait_for(settings.socket_path)) {
    std::fprintf(stderr, "pipe_requests: the in-process server did not start\n");
    return 1;
  }
  std::printf(" the service server in this process (clients as 8 users):\n");
  std::vector<uid_t> users;
  for (uid_t u = 2001; u <= 2008; ++u) users.push_back(u);
  measure(settings.socket_path, users);
  server->stop_for_testing();
  serving.join();
  return met ? 0 : 2;
}
