#include "platform/src/service/own_manager.hpp"
// The program's own service manager, for machines where systemd does not run. (Its folders keep
// their older name, "zodazador-supervisor", as installed machines hold registrations there.)
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>

#include "base/src/json.hpp"
#include "platform/src/fs/replace_file.hpp"
#include "platform/src/fs/secure_fs.hpp"
#include "platform/src/ids.hpp"
#include "platform/src/signal_safe.hpp"

namespace zodazador::platform::service {
namespace {

constexpr const char* kCleanPath =
    "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
// The stop limit of a registration that names none: systemd's own default.
constexpr std::chrono::seconds kDefaultStopLimit{90};

// A folder of this manager: made when missing (root only), and refused when someone else could
// have put files in it, since a root process starts what the registration names.
Result<void> own_folder(const std::filesystem::path& dir, bool create) {
  struct stat st{};
  if (lstat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT || !create) return os_fail(errno);
    std::error_code ec;
    std::filesystem::create_directories(dir.parent_path(), ec);
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return os_fail(errno);
    if (lstat(dir.c_str(), &st) != 0) return os_fail(errno);
  }
  if (!S_ISDIR(st.st_mode)) return fail(dir.string() + " is not a directory");
  if ((st.st_uid != 0 && st.st_uid != geteuid()) || (st.st_mode & 022) != 0) {
    return fail(dir.string() + " may be changed by others than root");
  }
  return {};
}

// The service's folder under /run: made for its account when missing; one that is there must be
// a folder of root or of the account (a link or another's folder could steer the service).
Result<void> runtime_folder(const std::filesystem::path& dir, uid_t uid, gid_t gid) {
  if (mkdir(dir.c_str(), 0755) == 0) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return os_fail(errno);
    int rc = fchown(fd, uid, gid);
    int err = errno;
    close(fd);
    if (rc != 0) return os_fail(err);
    return {};
  }
  if (errno != EEXIST) return os_fail(errno);
  struct stat st{};
  if (lstat(dir.c_str(), &st) != 0) return os_fail(errno);
  if (!S_ISDIR(st.st_mode) || (st.st_uid != 0 && st.st_uid != uid) || (st.st_mode & 022) != 0) {
    return fail(dir.string() + " is not a folder of root or the service's account");
  }
  return {};
}

// The last line of `text` that holds more than white space, without its line end.
std::string last_line(std::string_view text) {
  const size_t end = text.find_last_not_of(" \t\r\n");
  if (end == std::string_view::npos) return {};
  text = text.substr(0, end + 1);
  const size_t lf = text.rfind('\n');
  return std::string(lf == std::string_view::npos ? text : text.substr(lf + 1));
}

Error not_installed(const std::string& name) {
  return service_error(ServiceErrc::DoesNotExist, "the service " + name + " is not installed");
}

// The whole file, none when it does not exist.
Result<std::optional<std::string>> read_file(const std::filesystem::path& path) {
  auto text = fs::read_file(path);
  if (!text) {
    if (fs::code_of(text.error()) == fs::Errc::NotFound) return std::nullopt;
    return std::unexpected(std::move(text.error()));
  }
  return std::optional<std::string>(std::move(*text));
}

// What the keeper tells the caller of its first start.
struct FirstStart {
  pid_t service = 0;
  int error = 0;  // the system's error when the service could not be started
};

// Everything the keeper needs, made before the fork.
struct KeeperSetup {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
  std::vector<std::string> argv_text;
  std::vector<std::string> env_text;
  std::string pid_path;
  std::string pid_tmp;
  std::string errors_path;
  std::string errors_tmp;
  std::string registration;
  // How long a stopped service may take to end before it is ended at once.
  std::chrono::milliseconds stop_limit{0};
};

// The keeper's world made of system calls, every one of them async-signal-safe: the keeper is a
// fork of a process that may have other threads. It waits for signals rather than handling them:
// the stop (SIGTERM) and the service's end (SIGCHLD) are blocked and read from a signalfd, which
// it polls beside the pipe that carries the service's error output. What it keeps of that output
// lies in a buffer made before the fork.
class SystemKeeper final : public KeeperWorld {
 public:
  explicit SystemKeeper(KeeperSetup& setup) : setup_(setup) {
    for (std::string& a : setup_.argv_text) argv_.push_back(a.data());
    argv_.push_back(nullptr);
    for (std::string& e : setup_.env_text) envp_.push_back(e.data());
    envp_.push_back(nullptr);
    sigemptyset(&signals_);
    sigaddset(&signals_, SIGTERM);
    sigaddset(&signals_, SIGCHLD);
  }

  // Becomes the keeper: called first thing in the forked keeper process. False when it cannot
  // wait for its signals.
  bool become_keeper() {
    self_ = getpid();
    self_start_ = process_start_time(self_).value_or(0);
    for (int sig : {SIGTERM, SIGCHLD}) {
      struct sigaction dfl{};
      dfl.sa_handler = SIG_DFL;
      sigaction(sig, &dfl, nullptr);
    }
    sigprocmask(SIG_SETMASK, &signals_, nullptr);
    signals_fd_ = signalfd(-1, &signals_, SFD_CLOEXEC);
    return signals_fd_ >= 0;
  }

  FirstStart spawn() {
    close_errors();
    std::array<int, 2> exec_pipe{};
    std::array<int, 2> error_pipe{};
    if (pipe2(exec_pipe.data(), O_CLOEXEC) != 0) return {0, errno};
    if (pipe2(error_pipe.data(), O_CLOEXEC) != 0) {
      int err = errno;
      close_all({exec_pipe[0], exec_pipe[1]});
      return {0, err};
    }
    pid_t pid = fork();
    if (pid < 0) {
      int err = errno;
      close_all({exec_pipe[0], exec_pipe[1], error_pipe[0], error_pipe[1]});
      return {0, err};
    }
    if (pid == 0) {
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      int err = 0;
      if (dup2(error_pipe[1], 2) < 0 || chdir("/") != 0 ||
          setgroups(setup_.groups.size(), setup_.groups.data()) != 0 || setgid(setup_.gid) != 0 ||
          setuid(setup_.uid) != 0) {
        err = errno;
      } else {
        execve(argv_[0], argv_.data(), envp_.data());
        err = errno;
      }
      [[maybe_unused]] ssize_t n = write(exec_pipe[1], &err, sizeof err);
      _exit(127);
    }
    close_all({exec_pipe[1], error_pipe[1]});
    // Closed by a successful exec: nothing to read. Else the error of the failed step.
    int err = 0;
    ssize_t n = 0;
    do {
      n = read(exec_pipe[0], &err, sizeof err);
    } while (n < 0 && errno == EINTR);
    close(exec_pipe[0]);
    if (n != sizeof err) {
      errors_fd_ = error_pipe[0];
      fcntl(errors_fd_, F_SETFL, O_NONBLOCK);
      run_wrote_ = false;
      return {pid, 0};
    }
    close(error_pipe[0]);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return {0, err};
  }

  pid_t start() override { return spawn().service; }

  bool wait_end(pid_t pid) override {
    // Set once a stop was passed on: when the service must have ended.
    std::optional<std::chrono::steady_clock::time_point> stop_due;
    bool killed = false;
    for (;;) {
      int status = 0;
      pid_t ended = waitpid(pid, &status, WNOHANG);
      if (ended == pid || (ended < 0 && errno != EINTR)) {
        // What it wrote last is kept before anyone can see that it ended.
        take_errors();
        close_errors();
        // A run that ended without a word says nothing of why: what an earlier run wrote is no
        // cause of this end, nor of a failure to come.
        if (!run_wrote_) forget_errors();
        return ended != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0;
      }
      int timeout = -1;
      if (stop_due && !killed) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*stop_due - now()).count();
        timeout = static_cast<int>(std::clamp<long long>(left, 0, 60'000));
      }
      pollfd ready[2] = {{signals_fd_, POLLIN, 0}, {errors_fd_, POLLIN, 0}};
      const int got = poll(ready, 2, timeout);
      if (got < 0) continue;
      if (got == 0) {
        // Its stop limit passed: ended as systemd ends it, at once. Its own child, not yet
        // waited for, so the id names no other process.
        if (stop_due && now() >= *stop_due) {
          kill(pid, SIGKILL);
          killed = true;
        }
        continue;
      }
      if (ready[1].revents != 0) take_errors();
      if ((ready[0].revents & POLLIN) != 0 && next_signal() == SIGTERM && !stop_due) {
        // Passed on, for a service started again after the stopping caller looked, with SIGCONT
        // after it: a stopped service would not see it before it goes on.
        stop_ = true;
        kill(pid, SIGTERM);
        kill(pid, SIGCONT);
        stop_due = now() + setup_.stop_limit;
      }
    }
  }

  bool wait(std::chrono::milliseconds d) override {
    const auto until = now() + d;
    while (!stop_) {
      const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(until - now());
      if (left.count() <= 0) return true;
      timespec ts{static_cast<time_t>(left.count() / 1'000'000'000),
                  static_cast<long>(left.count() % 1'000'000'000)};
      pollfd ready{signals_fd_, POLLIN, 0};
      if (ppoll(&ready, 1, &ts, nullptr) <= 0) continue;
      const int sig = next_signal();
      if (sig == SIGTERM) stop_ = true;
      if (sig == SIGCHLD) {
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
      }
    }
    return false;
  }

  bool stop_asked() override { return stop_; }

  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }

  bool registered() override {
    struct stat st{};
    return lstat(setup_.registration.c_str(), &st) == 0;
  }

  // The pid file: the service's id and start time (0 0 while none runs), then the keeper's.
  void record(pid_t service) override {
    using signal_safe::put_number;
    unsigned long long service_start = 0;
    if (service != 0) {
      if (auto t = process_start_time(service)) {
        service_start = *t;
      } else {
        service = 0;
      }
    }
    char text[128];
    char* p = put_number(text, static_cast<unsigned long long>(service));
    *p++ = ' ';
    p = put_number(p, service_start);
    *p++ = ' ';
    p = put_number(p, static_cast<unsigned long long>(self_));
    *p++ = ' ';
    p = put_number(p, self_start_);
    *p++ = '\n';
    int fd = ::open(setup_.pid_tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                    0644);
    if (fd < 0) return;
    bool whole = write_all(fd, text, static_cast<size_t>(p - text)) && fsync(fd) == 0;
    close(fd);
    if (whole) rename(setup_.pid_tmp.c_str(), setup_.pid_path.c_str());
  }

 private:
  static void close_all(std::initializer_list<int> fds) {
    for (int fd : fds) close(fd);
  }

  // The next signal waiting on the signalfd, 0 when none could be read.
  int next_signal() {
    signalfd_siginfo info{};
    ssize_t n = 0;
    do {
      n = read(signals_fd_, &info, sizeof info);
    } while (n < 0 && errno == EINTR);
    return n == sizeof info ? static_cast<int>(info.ssi_signo) : 0;
  }

  void close_errors() {
    if (errors_fd_ >= 0) close(errors_fd_);
    errors_fd_ = -1;
  }

  // Reads what the service wrote to its error output so far and keeps its tail in the file; the
  // first bytes of a run put away what an earlier run wrote. At its end the pipe is closed.
  void take_errors() {
    bool got = false;
    while (errors_fd_ >= 0) {
      char chunk[512];
      ssize_t n = read(errors_fd_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n == 0) close_errors();
      if (n <= 0) break;
      if (!run_wrote_) errors_len_ = 0;
      run_wrote_ = true;
      keep_errors(chunk, static_cast<size_t>(n));
      got = true;
    }
    if (got) write_errors();
  }

  // Appends to what is kept; when that outgrows kErrorBytes, the oldest bytes go up to the start
  // of a line.
  void keep_errors(const char* at, size_t n) {
    if (n > kErrorBytes) {
      at += n - kErrorBytes;
      n = kErrorBytes;
    }
    if (errors_len_ + n > kErrorBytes) {
      size_t drop = errors_len_ + n - kErrorBytes;
      const void* lf = memchr(errors_.data() + drop, '\n', errors_len_ - drop);
      drop =
          lf ? static_cast<size_t>(static_cast<const char*>(lf) - errors_.data()) + 1 : errors_len_;
      memmove(errors_.data(), errors_.data() + drop, errors_len_ - drop);
      errors_len_ -= drop;
    }
    memcpy(errors_.data() + errors_len_, at, n);
    errors_len_ += n;
  }

  // Puts away what is kept, in memory and in the file.
  void forget_errors() {
    errors_len_ = 0;
    ::unlink(setup_.errors_path.c_str());
  }

  void write_errors() {
    int fd = ::open(setup_.errors_tmp.c_str(),
                    O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return;
    bool whole = fchmod(fd, 0644) == 0 && write_all(fd, errors_.data(), errors_len_);
    close(fd);
    if (whole) rename(setup_.errors_tmp.c_str(), setup_.errors_path.c_str());
  }

  static bool write_all(int fd, const char* at, size_t left) {
    while (left > 0) {
      ssize_t n = write(fd, at, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      at += n;
      left -= static_cast<size_t>(n);
    }
    return true;
  }

  KeeperSetup& setup_;
  std::vector<char*> argv_;
  std::vector<char*> envp_;
  sigset_t signals_{};
  pid_t self_ = 0;
  unsigned long long self_start_ = 0;
  bool stop_ = false;
  int signals_fd_ = -1;
  // The read end of the running service's error output, -1 once it ended.
  int errors_fd_ = -1;
  std::array<char, kErrorBytes> errors_{};
  size_t errors_len_ = 0;
  bool run_wrote_ = false;
};

// The keeper process: detached from everything the caller had open, it starts the service,
// tells the caller through `report` how that went, and keeps it.
[[noreturn]] void run_keeper(SystemKeeper& keeper, const RestartPolicy& policy, int report) {
  int kept_report = fcntl(report, F_DUPFD_CLOEXEC, 10);
  int null = ::open("/dev/null", O_RDWR);
  if (null >= 0) {
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
  }
  if (kept_report < 0 || dup3(kept_report, 3, O_CLOEXEC) < 0) _exit(1);
  close_range(4, ~0U, 0);
  if (!keeper.become_keeper()) _exit(1);
  const FirstStart first = keeper.spawn();
  if (first.service != 0) keeper.record(first.service);
  [[maybe_unused]] ssize_t n = write(3, &first, sizeof first);
  close(3);
  if (first.service == 0) _exit(1);
  keep_service(keeper, policy, first.service);
  _exit(0);
}

// Sends SIGTERM to process `pid` when `current` still names it once the process is held: the
// signal cannot reach another process that was given the id in between. SIGCONT follows it, as
// systemd sends it: a stopped process would not see the SIGTERM before it goes on. False when it
// did not.
Result<bool> signal_held(pid_t pid, const std::function<pid_t()>& current) {
  int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) {
    if (errno == ESRCH) return false;
    return os_fail(errno);
  }
  if (current() != pid) {
    close(fd);
    return false;
  }
  int rc = static_cast<int>(syscall(SYS_pidfd_send_signal, fd, SIGTERM, nullptr, 0));
  int err = errno;
  if (rc == 0) (void)syscall(SYS_pidfd_send_signal, fd, SIGCONT, nullptr, 0);
  close(fd);
  if (rc != 0 && err == ESRCH) return false;
  if (rc != 0) return os_fail(err);
  return true;
}

}  // namespace

void keep_service(KeeperWorld& world, const RestartPolicy& policy, pid_t first) {
  pid_t service = first;
  size_t failures = 0;
  std::chrono::steady_clock::time_point last_failure{};
  for (;;) {
    // A service that could not be started failed at once.
    const bool failed = service == 0 || world.wait_end(service);
    if (world.stop_asked() || !failed || policy.waits.empty()) return;
    const auto now = world.now();
    if (failures != 0 && now - last_failure > policy.forget_after) failures = 0;
    last_failure = now;
    const auto wait = policy.waits[std::min(failures, policy.waits.size() - 1)];
    ++failures;
    world.record(0);
    if (!world.wait(wait) || !world.registered()) return;
    service = world.start();
    world.record(service);
  }
}

std::string format_registration(const ServiceConfig& c) {
  nlohmann::ordered_json j;
  j["name"] = c.name;
  j["display_name"] = c.display_name;
  j["description"] = c.description;
  j["program"] = c.program.string();
  j["arguments"] = c.arguments;
  j["account"] = c.account;
  j["start_type"] = c.start_type == StartType::Automatic ? "automatic" : "on_demand";
  j["runtime_dir"] = c.runtime_dir;
  j["stop_limit"] = c.stop_limit.count();
  return j.dump(2) + "\n";
}

Result<ServiceConfig> parse_registration(std::string_view text) {
  ZZ_TRY(json::Object o, json::parse_object(text));
  ServiceConfig c;
  ZZ_TRY(c.name, o.text("name"));
  ZZ_TRY(c.display_name, o.text("display_name"));
  ZZ_TRY(c.description, o.text("description"));
  ZZ_TRY(std::string program, o.text("program"));
  c.program = program;
  ZZ_TRY(json::Array args, o.array("arguments"));
  ZZ_TRY(c.arguments, args.texts());
  ZZ_TRY(c.account, o.text("account"));
  ZZ_TRY(std::string start, o.text("start_type"));
  if (start == "automatic") {
    c.start_type = StartType::Automatic;
  } else if (start == "on_demand") {
    c.start_type = StartType::OnDemand;
  } else {
    return fail("start_type: expected \"automatic\" or \"on_demand\"");
  }
  ZZ_TRY(std::optional<std::string> runtime_dir, o.opt_text("runtime_dir"));
  c.runtime_dir = runtime_dir.value_or("");
  if (c.runtime_dir.find('/') != std::string::npos || c.runtime_dir == "." ||
      c.runtime_dir == "..") {
    return fail("runtime_dir: expected the name of one folder");
  }
  // Seconds; a registration of an older version names none.
  ZZ_TRY(std::optional<uint32_t> stop_limit, o.opt_integer<uint32_t>("stop_limit"));
  c.stop_limit = std::chrono::seconds(stop_limit.value_or(0));
  return c;
}

std::filesystem::path OwnManager::registration_path(const std::string& name) const {
  return paths_.registrations / (name + ".json");
}

std::filesystem::path OwnManager::pid_path(const std::string& name) const {
  return paths_.pids / (name + ".pid");
}

std::filesystem::path OwnManager::errors_path(const std::string& name) const {
  return paths_.pids / (name + ".errors");
}

Result<void> OwnManager::open() {
  if (geteuid() != 0) {
    return fail(service_error(ServiceErrc::AccessDenied, "access is denied (os error 13)"));
  }
  return {};
}

Result<std::optional<ServiceConfig>> OwnManager::registration(const std::string& name) const {
  ZZ_TRY(std::optional<std::string> text, read_file(registration_path(name)));
  if (!text) return std::nullopt;
  ZZ_TRY_CTX(ServiceConfig c, parse_registration(*text),
             registration_path(name).string() + " is malformed");
  return std::optional<ServiceConfig>(std::move(c));
}

Result<void> OwnManager::create_or_configure(const ServiceConfig& config) {
  ZZ_CHECK(open());
  ZZ_CHECK(own_folder(paths_.registrations, true));
  return fs::replace_file(registration_path(config.name), format_registration(config), 0644);
}

OwnManager::Running OwnManager::running(const std::string& name) const {
  auto text = read_file(pid_path(name));
  if (!text || !*text) return {};
  std::istringstream in(**text);
  auto alive = [](long long pid, unsigned long long start) -> pid_t {
    if (pid <= 0 || process_start_time(static_cast<pid_t>(pid)) != start) return 0;
    return static_cast<pid_t>(pid);
  };
  long long service = 0, keeper = 0;
  unsigned long long service_start = 0, keeper_start = 0;
  if (!(in >> service >> service_start)) return {};
  Running r{alive(service, service_start), 0};
  if (in >> keeper >> keeper_start) r.keeper = alive(keeper, keeper_start);
  return r;
}

Result<ServiceStatus> OwnManager::query(const std::string& name) {
  ZZ_TRY(std::optional<ServiceConfig> reg, registration(name));
  if (!reg) return fail(not_installed(name));
  // The registration's start type is a wish this manager cannot keep: it starts the service
  // only when asked (and again after a failure), never at boot.
  ServiceStatus s{
      .start_type = StartType::OnDemand, .account = reg->account, .can_start_by_itself = false};
  const Running r = running(name);
  s.pid = r.service;
  // A keeper without a service waits to start it again.
  s.state = r.service != 0  ? ServiceState::Running
            : r.keeper != 0 ? ServiceState::Starting
                            : ServiceState::Stopped;
  if (auto errors = read_file(errors_path(name)); errors && *errors) {
    s.last_error = last_line(**errors);
  }
  return s;
}

Result<void> OwnManager::start(const std::string& name) {
  // Whether the service is there comes first: anyone may read the registrations, and a caller
  // told "access is denied" for a service that does not exist would look for the fault in their
  // rights.
  ZZ_TRY(std::optional<ServiceConfig> reg, registration(name));
  if (!reg) return fail(not_installed(name));
  ZZ_CHECK(open());
  const Running r = running(name);
  if (r.service != 0) {
    return fail(service_error(ServiceErrc::AlreadyRunning,
                              "an instance of the service is already running"));
  }
  if (r.keeper != 0) {
    return fail(service_error(ServiceErrc::AlreadyRunning,
                              "the service failed and is about to be started again"));
  }
  ZZ_CHECK(own_folder(paths_.pids, true));

  // Everything the keeper and the service need is prepared before the fork: after it only
  // async-signal-safe calls are made.
  passwd pw{};
  passwd* found = nullptr;
  std::string pwbuf(16384, '\0');
  if (getpwnam_r(reg->account.c_str(), &pw, pwbuf.data(), pwbuf.size(), &found) != 0 || !found) {
    return fail("the service account " + reg->account + " does not exist");
  }
  KeeperSetup setup;
  setup.uid = found->pw_uid;
  setup.gid = found->pw_gid;
  setup.groups.resize(64);
  int ngroups = static_cast<int>(setup.groups.size());
  if (getgrouplist(reg->account.c_str(), setup.gid, setup.groups.data(), &ngroups) < 0) {
    setup.groups.resize(static_cast<size_t>(ngroups));
    getgrouplist(reg->account.c_str(), setup.gid, setup.groups.data(), &ngroups);
  }
  setup.groups.resize(static_cast<size_t>(ngroups));

  if (!reg->runtime_dir.empty()) {
    ZZ_CHECK_CTX(runtime_folder(paths_.runtime / reg->runtime_dir, setup.uid, setup.gid),
                 "make the service's runtime folder");
  }

  setup.argv_text = {reg->program.string()};
  for (const std::string& a : reg->arguments) setup.argv_text.push_back(a);
  setup.env_text = {kCleanPath, "LANG=C.UTF-8", std::string(kManagerEnv) + "=supervisor"};
  setup.pid_path = pid_path(name).string();
  setup.pid_tmp = setup.pid_path + ".tmp";
  setup.errors_path = errors_path(name).string();
  setup.errors_tmp = setup.errors_path + ".tmp";
  // What an earlier run wrote is no reason this one could give.
  ::unlink(setup.errors_path.c_str());
  setup.registration = registration_path(name).string();
  setup.stop_limit = reg->stop_limit.count() > 0 ? reg->stop_limit : kDefaultStopLimit;
  SystemKeeper keeper(setup);

  std::array<int, 2> report{};
  if (pipe2(report.data(), O_CLOEXEC) != 0) return os_fail(errno);
  pid_t middle = fork();
  if (middle < 0) {
    int err = errno;
    close(report[0]);
    close(report[1]);
    return os_fail(err);
  }
  if (middle == 0) {
    // The middle process only detaches the keeper from the caller's session and ends, so that
    // the keeper is nobody's child but init's.
    setsid();
    pid_t kept = fork();
    if (kept == 0) {
      close(report[0]);
      run_keeper(keeper, restarts_, report[1]);
    }
    _exit(kept < 0 ? 1 : 0);
  }

  close(report[1]);
  FirstStart first;
  size_t got = 0;
  while (got < sizeof first) {
    ssize_t n = read(report[0], reinterpret_cast<char*>(&first) + got, sizeof first - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(report[0]);
  int status = 0;
  while (waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  if (got != sizeof first) return fail("could not start the service process");
  if (first.error != 0) {
    return fail(service_os_error(first.error).context("start " + reg->program.string()));
  }
  return {};
}

Result<void> OwnManager::stop(const std::string& name) {
  // As for the start: a service that is not there is told before the caller's rights.
  ZZ_CHECK(query(name));
  ZZ_CHECK(open());
  const Running r = running(name);
  if (r.service == 0 && r.keeper == 0) {
    return fail(service_error(ServiceErrc::NotActive, "the service has not been started"));
  }
  // The keeper first: told of the stop, it takes the service's end for no failure (and passes
  // the stop on, so the service may be gone by the time it is told itself).
  bool told = false;
  if (r.keeper != 0) {
    ZZ_TRY(told, signal_held(r.keeper, [&] { return running(name).keeper; }));
  }
  if (r.service != 0) {
    ZZ_TRY(bool sent, signal_held(r.service, [&] { return running(name).service; }));
    told = told || sent;
  }
  if (!told) {
    return fail(service_error(ServiceErrc::NotActive, "the service has not been started"));
  }
  return {};
}

Result<void> OwnManager::remove(const std::string& name) {
  // Only whether it is there: a registration that cannot be read is still removed.
  struct stat st{};
  if (lstat(registration_path(name).c_str(), &st) != 0 && errno == ENOENT) {
    return fail(not_installed(name));
  }
  ZZ_CHECK(open());
  auto reg = registration(name);
  if (::unlink(registration_path(name).c_str()) != 0) {
    if (errno == ENOENT) return fail(not_installed(name));
    return os_fail(errno);
  }
  // The manager's own folders go with the last service they held: made again by the next
  // registration and start, they would stay behind empty after an uninstall. A folder that still
  // holds anything stays.
  ::rmdir(paths_.registrations.c_str());
  // A keeper that outlives its registration starts nothing again.
  if (const Running r = running(name); r.service != 0 || r.keeper != 0) return {};
  ::unlink(pid_path(name).c_str());
  ::unlink(errors_path(name).c_str());
  ::rmdir(paths_.pids.c_str());
  // The runtime folder this manager made goes with the service once it is empty (the service
  // removes its own files when its run ends); the service account could not remove it itself.
  if (reg && *reg) {
    const std::filesystem::path dir = (*reg)->runtime_dir;
    if (!dir.empty() && dir == dir.filename() && dir != "." && dir != "..") {
      ::rmdir((paths_.runtime / dir).c_str());
    }
  }
  return {};
}

Result<std::unique_ptr<ServiceProcess>> OwnManager::open_process(pid_t pid) {
  return service::open_process(pid);
}

}  // namespace zodazador::platform::service
