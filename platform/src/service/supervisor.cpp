#include "platform/src/service/supervisor.hpp"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/src/json.hpp"
#include "platform/src/fs/replace_file.hpp"
#include "platform/src/fs/secure_fs.hpp"
#include "platform/src/ids.hpp"

namespace zodazador::platform::service {
namespace {

constexpr const char* kCleanPath =
    "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";


// A folder of the supervisor: made when missing (root only), and refused when someone else could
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

}  // namespace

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
  return c;
}

std::filesystem::path Supervisor::registration_path(const std::string& name) const {
  return paths_.registrations / (name + ".json");
}

std::filesystem::path Supervisor::pid_path(const std::string& name) const {
  return paths_.pids / (name + ".pid");
}

Result<void> Supervisor::open() {
  if (geteuid() != 0) {
    return fail(service_error(ServiceErrc::AccessDenied, "access is denied (os error 13)"));
  }
  return {};
}

Result<std::optional<ServiceConfig>> Supervisor::registration(const std::string& name) const {
  ZZ_TRY(std::optional<std::string> text, read_file(registration_path(name)));
  if (!text) return std::nullopt;
  ZZ_TRY_CTX(ServiceConfig c, parse_registration(*text),
             registration_path(name).string() + " is malformed");
  return std::optional<ServiceConfig>(std::move(c));
}

Result<void> Supervisor::create_or_configure(const ServiceConfig& config) {
  ZZ_CHECK(open());
  ZZ_CHECK(own_folder(paths_.registrations, true));
  return fs::replace_file(registration_path(config.name), format_registration(config), 0644);
}

pid_t Supervisor::running_pid(const std::string& name) const {
  auto text = read_file(pid_path(name));
  if (!text || !*text) return 0;
  std::istringstream in(**text);
  long long pid = 0;
  unsigned long long start = 0;
  if (!(in >> pid >> start) || pid <= 0) return 0;
  auto now = process_start_time(static_cast<pid_t>(pid));
  if (!now || *now != start) return 0;
  return static_cast<pid_t>(pid);
}

Result<ServiceStatus> Supervisor::query(const std::string& name) {
  ZZ_TRY(std::optional<ServiceConfig> reg, registration(name));
  if (!reg) return fail(not_installed(name));
  // The registration's start type is a wish this supervisor cannot keep: it starts the service
  // only when asked.
  ServiceStatus s{
      .start_type = StartType::OnDemand, .account = reg->account, .can_start_by_itself = false};
  s.pid = running_pid(name);
  s.state = s.pid == 0 ? ServiceState::Stopped : ServiceState::Running;
  return s;
}

Result<void> Supervisor::start(const std::string& name) {
  // Whether the service is there comes first: anyone may read the registrations, and a caller
  // told "access is denied" for a service that does not exist would look for the fault in their
  // rights.
  ZZ_TRY(std::optional<ServiceConfig> reg, registration(name));
  if (!reg) return fail(not_installed(name));
  ZZ_CHECK(open());
  if (running_pid(name) != 0) {
    return fail(service_error(ServiceErrc::AlreadyRunning,
                              "an instance of the service is already running"));
  }
  ZZ_CHECK(own_folder(paths_.pids, true));

  // Everything the started process needs is prepared before the fork: after it only
  // async-signal-safe calls are made.
  passwd pw{};
  passwd* found = nullptr;
  std::string pwbuf(16384, '\0');
  if (getpwnam_r(reg->account.c_str(), &pw, pwbuf.data(), pwbuf.size(), &found) != 0 || !found) {
    return fail("the service account " + reg->account + " does not exist");
  }
  uid_t uid = found->pw_uid;
  gid_t gid = found->pw_gid;
  std::vector<gid_t> groups(64);
  int ngroups = static_cast<int>(groups.size());
  if (getgrouplist(reg->account.c_str(), gid, groups.data(), &ngroups) < 0) {
    groups.resize(static_cast<size_t>(ngroups));
    getgrouplist(reg->account.c_str(), gid, groups.data(), &ngroups);
  }
  groups.resize(static_cast<size_t>(ngroups));

  if (!reg->runtime_dir.empty()) {
    ZZ_CHECK_CTX(runtime_folder(paths_.runtime / reg->runtime_dir, uid, gid),
                 "make the service's runtime folder");
  }

  std::vector<std::string> argv_text = {reg->program.string()};
  for (const std::string& a : reg->arguments) argv_text.push_back(a);
  std::vector<char*> argv;
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string manager = std::string(kManagerEnv) + "=supervisor";
  std::string path_env = kCleanPath;
  std::string lang = "LANG=C.UTF-8";
  std::array<char*, 4> envp = {path_env.data(), lang.data(), manager.data(), nullptr};

  std::array<int, 2> pid_pipe{}, exec_pipe{};
  if (pipe2(pid_pipe.data(), O_CLOEXEC) != 0) return os_fail(errno);
  if (pipe2(exec_pipe.data(), O_CLOEXEC) != 0) {
    int err = errno;
    close(pid_pipe[0]);
    close(pid_pipe[1]);
    return os_fail(err);
  }

  pid_t middle = fork();
  if (middle < 0) {
    int err = errno;
    for (int fd : {pid_pipe[0], pid_pipe[1], exec_pipe[0], exec_pipe[1]}) close(fd);
    return os_fail(err);
  }
  if (middle == 0) {
    // The middle process only detaches the service from the caller's session and ends.
    setsid();
    pid_t service = fork();
    if (service == 0) {
      int null = ::open("/dev/null", O_RDWR);
      if (null >= 0) {
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
      }
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      int err = 0;
      if (chdir("/") != 0 || setgroups(groups.size(), groups.data()) != 0 || setgid(gid) != 0 ||
          setuid(uid) != 0) {
        err = errno;
      } else {
        execve(argv[0], argv.data(), envp.data());
        err = errno;
      }
      [[maybe_unused]] ssize_t n = write(exec_pipe[1], &err, sizeof err);
      _exit(127);
    }
    [[maybe_unused]] ssize_t n = write(pid_pipe[1], &service, sizeof service);
    _exit(service < 0 ? 1 : 0);
  }

  close(pid_pipe[1]);
  close(exec_pipe[1]);
  pid_t service = -1;
  ssize_t got = read(pid_pipe[0], &service, sizeof service);
  close(pid_pipe[0]);
  int status = 0;
  while (waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  int exec_err = 0;
  ssize_t failed = read(exec_pipe[0], &exec_err, sizeof exec_err);
  close(exec_pipe[0]);
  if (got != sizeof service || service <= 0) return fail("could not start the service process");
  if (failed == sizeof exec_err) {
    return fail(service_os_error(exec_err).context("start " + reg->program.string()));
  }
  // A service that ended at once leaves no start time: nothing runs, so no pid file.
  auto start_time = process_start_time(service);
  if (!start_time) return {};
  return fs::replace_file(pid_path(name),
                          std::to_string(service) + " " + std::to_string(*start_time) + "\n", 0644);
}

Result<void> Supervisor::stop(const std::string& name) {
  // As for the start: a service that is not there is told before the caller's rights.
  ZZ_TRY(ServiceStatus status, query(name));
  ZZ_CHECK(open());
  if (status.pid == 0) {
    return fail(service_error(ServiceErrc::NotActive, "the service has not been started"));
  }
  int fd = static_cast<int>(syscall(SYS_pidfd_open, status.pid, 0));
  if (fd < 0) return os_fail(errno);
  // Checked again with the process held: the id now names this very process, so the signal
  // cannot reach another one that was given the id in between.
  if (running_pid(name) != status.pid) {
    close(fd);
    return fail(service_error(ServiceErrc::NotActive, "the service has not been started"));
  }
  int rc = static_cast<int>(syscall(SYS_pidfd_send_signal, fd, SIGTERM, nullptr, 0));
  int err = errno;
  close(fd);
  if (rc != 0) return os_fail(err);
  return {};
}

Result<void> Supervisor::remove(const std::string& name) {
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
  // The supervisor's own folders go with the last service they held: made again by the next
  // registration and start, they would stay behind empty after an uninstall. A folder that still
  // holds anything stays.
  ::rmdir(paths_.registrations.c_str());
  if (running_pid(name) != 0) return {};
  ::unlink(pid_path(name).c_str());
  ::rmdir(paths_.pids.c_str());
  // The runtime folder this supervisor made goes with the service once it is empty (the service
  // removes its own files when its run ends); the service account could not remove it itself.
  if (reg && *reg) {
    const std::filesystem::path dir = (*reg)->runtime_dir;
    if (!dir.empty() && dir == dir.filename() && dir != "." && dir != "..") {
      ::rmdir((paths_.runtime / dir).c_str());
    }
  }
  return {};
}

Result<std::unique_ptr<ServiceProcess>> Supervisor::open_process(pid_t pid) {
  return service::open_process(pid);
}

}  // namespace zodazador::platform::service
