#include "testing/support/systemd_container.hpp"

#include <sys/statfs.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "testing/support/time_scale.hpp"

namespace zodazador::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kNspawn = "/usr/bin/systemd-nspawn";
constexpr const char* kNsenter = "/usr/bin/nsenter";

// A line "Name:\tvalue" of /proc/PID/status, without the name.
std::string status_field(pid_t pid, std::string_view name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() > name.size() && line.compare(0, name.size(), name) == 0 &&
        line[name.size()] == ':') {
      return line.substr(name.size() + 1);
    }
  }
  return {};
}

std::vector<pid_t> numbers(const std::string& text) {
  std::vector<pid_t> out;
  std::istringstream in(text);
  pid_t n = 0;
  while (in >> n) out.push_back(n);
  return out;
}

std::vector<pid_t> all_pids() {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos) {
      out.push_back(static_cast<pid_t>(std::stol(name)));
    }
  }
  return out;
}

bool descends_from(pid_t pid, pid_t ancestor) {
  for (int depth = 0; pid > 1 && depth < 16; ++depth) {
    std::vector<pid_t> parent = numbers(status_field(pid, "PPid"));
    if (parent.empty()) return false;
    pid = parent[0];
    if (pid == ancestor) return true;
  }
  return false;
}

// The first line of `text` that is not empty, for a one-line reason.
std::string first_line(const std::string& text) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.find_first_not_of(" \t\r") != std::string::npos) return line;
  }
  return "no output";
}

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// What systemd needs to boot in a container: the unified hierarchy at /sys/fs/cgroup, or, below
// a tmpfs there, a unified or a named systemd hierarchy.
bool cgroups_for_systemd() {
  constexpr long kCgroup2 = 0x63677270, kCgroup1 = 0x27e0eb;
  auto type = [](const char* path) -> long {
    struct statfs fs {};
    return statfs(path, &fs) == 0 ? static_cast<long>(fs.f_type) : 0;
  };
  if (type("/sys/fs/cgroup") == kCgroup2) return true;
  long systemd = type("/sys/fs/cgroup/systemd");
  return type("/sys/fs/cgroup/unified") == kCgroup2 || systemd == kCgroup1 || systemd == kCgroup2;
}

}  // namespace

std::filesystem::path SystemdContainer::cached_root() {
  const char* v = std::getenv("ZZ_SYSTEMD_ROOT");
  return v && *v ? std::filesystem::path(v) : "/var/cache/zodazador/systemd-root";
}

std::optional<std::string> SystemdContainer::cannot_run() {
  if (geteuid() != 0) return "not root: only root boots the root of scripts/systemd-root";
  if (access(kNspawn, X_OK) != 0) {
    return "no systemd-nspawn (scripts/setup installs it) to boot the root of scripts/systemd-root";
  }
  if (access(kNsenter, X_OK) != 0) return "no nsenter to enter the root of scripts/systemd-root";
  if (!cgroups_for_systemd()) {
    return "no cgroup hierarchy under /sys/fs/cgroup that systemd can run in: the root of "
           "scripts/systemd-root cannot boot here";
  }
  if (!std::filesystem::exists(cached_root() / ".zz-root")) {
    return "no Debian root at " + cached_root().string() +
           ": make it once with `bash scripts/systemd-root` (the tests never make it)";
  }
  return std::nullopt;
}

bool SystemdContainer::boot(const std::filesystem::path& opt, const NetNs* ns, std::string& why) {
  std::filesystem::create_directories(folder_);
  std::vector<std::string> argv = {
      kNspawn, "--quiet", "--boot",
      // No scope or registration: systemd need not run out here.
      "--keep-unit", "--directory=" + cached_root().string(), "--volatile=overlay", "--register=no",
      "--link-journal=no", "--console=read-only", "--bind-ro=" + opt.string() + ":/opt/zodazador",
      "--machine=" + machine_};
  // nspawn turns SIGTERM into a clean power-off of the container: a minute for that.
  ChildOptions o{
      .out = Sink::File, .err = Sink::File, .file = folder_ / "console.log", .grace = 60s};
  if (ns) o.net_namespace = ns->file();
  nspawn_ = Child(argv, std::move(o));
  if (!nspawn_.started()) {
    why = ns ? "systemd-nspawn did not start in the network namespace " + ns->file().string()
             : "systemd-nspawn did not start";
    return false;
  }

  // The container's PID 1: a process below nspawn that is 1 in a namespace of its own, once it is
  // the container's init: until its exec it is nspawn's own child, still in this machine's root,
  // where systemctl would answer for this machine rather than the container.
  const auto end = std::chrono::steady_clock::now() + scaled(60s);
  while (init_ == 0 && std::chrono::steady_clock::now() < end) {
    if (nspawn_.wait(0ms)) {
      refused_ = true;
      why = "systemd-nspawn ended before the container's init ran (" + first_line(console()) +
            "): the root of scripts/systemd-root cannot boot here";
      return false;
    }
    for (pid_t pid : all_pids()) {
      std::vector<pid_t> ids = numbers(status_field(pid, "NSpid"));
      if (ids.size() >= 2 && ids.back() == 1 && descends_from(pid, nspawn_.pid()) &&
          status_field(pid, "Name").find("nspawn") == std::string::npos) {
        init_ = pid;
      }
    }
    if (init_ == 0) std::this_thread::sleep_for(100ms);
  }
  if (init_ == 0) {
    why = "no init process in the container: " + console();
    return false;
  }
  // "running" or "degraded" (a unit of the image that cannot start here): either way booted.
  // systemd's own socket comes a moment after its process: until then systemctl finds no bus, and
  // before that, until init has made /run/systemd/system, it says "offline" without waiting; a
  // manager that does not answer yet reads "unknown".
  const auto up_end = std::chrono::steady_clock::now() + scaled(120s);
  ProcessResult up;
  do {
    // run() scales its deadline itself: the time left, unscaled.
    up = run({"systemctl", "is-system-running", "--wait"},
             std::chrono::duration_cast<std::chrono::milliseconds>(
                 (up_end - std::chrono::steady_clock::now()) / time_scale()));
    const std::string said = trimmed(up.out);
    if (up.err.find("Failed to connect to bus") == std::string::npos && said != "offline" &&
        said != "unknown") {
      break;
    }
    std::this_thread::sleep_for(100ms);
  } while (std::chrono::steady_clock::now() < up_end);
  std::string state = trimmed(up.out);
  if (state != "running" && state != "degraded") {
    why = "the container did not finish booting (" + state + up.err + "): " + console();
    return false;
  }
  return true;
}

ProcessResult SystemdContainer::run(std::vector<std::string> argv,
                                    std::chrono::milliseconds deadline) const {
  std::vector<std::string> full = {kNsenter,  "--target", std::to_string(init_),
                                   "--mount", "--uts",    "--ipc",
                                   "--net",   "--pid",    "--root",
                                   "--wd",    "--"};
  full.insert(full.end(), argv.begin(), argv.end());
  ProcessOptions o;
  o.env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LANG=C.UTF-8",
           "SYSTEMD_PAGER=", "SYSTEMD_COLORS=0"};
  o.deadline = deadline;
  return run_process(full, o);
}

std::string SystemdContainer::output(std::vector<std::string> argv) const {
  ProcessResult r = run(std::move(argv));
  return r.exit_code == 0 ? trimmed(r.out) : std::string();
}

std::filesystem::path SystemdContainer::outside(const std::filesystem::path& inside) const {
  return std::filesystem::path("/proc") / std::to_string(init_) / "root" / inside.relative_path();
}

pid_t SystemdContainer::outside_pid(pid_t inside) const {
  for (pid_t pid : all_pids()) {
    std::vector<pid_t> ids = numbers(status_field(pid, "NSpid"));
    if (ids.size() >= 2 && ids.back() == inside && (pid == init_ || descends_from(pid, init_))) {
      return pid;
    }
  }
  return 0;
}

std::string SystemdContainer::console() const {
  std::ifstream in(folder_ / "console.log");
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace zodazador::test
