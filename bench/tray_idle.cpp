// tray_idle: what the tray costs while it sits in the panel with its window closed, and how soon
// its icon follows a change of the status file.
//
// The program's tray role runs on a virtual display with a session bus of its own
// (tray/gtk/tests/under-display; the benchmark starts itself under it), against a state directory
// of its own. The service it reads its facts from is the program's own, installed and running
// under the program's supervisor in a root and network namespace of their own, so that the icon
// shows the link's state rather than a missing service. Root only.
//
// Prints the tray's CPU time per minute (as a share of one core; target under 0.2 %), its wakeups
// (context switches) per minute and its resident memory over the measured span, then the time from
// rewriting status.json to the tray writing the new icon image it hands the indicator.
//
//   tray_idle [--seconds N] [--changes N]      (defaults 60 and 12)

#include <dirent.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "bench/common.hpp"
#include "testing/support/program_process.hpp"
#include "testing/support/service_root.hpp"

namespace zz = zodazador;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// utime + stime of a process, in clock ticks; 0 when it cannot be read.
uint64_t cpu_ticks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  uint64_t utime = 0, stime = 0;
  // Fields 3..13 come before utime (14) and stime (15).
  for (int i = 3; i <= 13; ++i) rest >> field;
  rest >> utime >> stime;
  return utime + stime;
}

// Context switches of all the process's threads: how often it woke.
uint64_t switches(pid_t pid) {
  uint64_t total = 0;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = opendir(tasks.c_str());
  if (!d) return 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream in(tasks + "/" + e->d_name + "/status");
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
          line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
        total += std::stoull(line.substr(line.find(':') + 1));
      }
    }
  }
  closedir(d);
  return total;
}

// Processes whose parent is `pid` (a web process would be one; none while the window is closed).
std::vector<pid_t> children(pid_t pid) {
  std::vector<pid_t> out;
  DIR* d = opendir("/proc");
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    const pid_t p = static_cast<pid_t>(std::atoi(e->d_name));
    if (p <= 0) continue;
    std::ifstream in("/proc/" + std::string(e->d_name) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    std::string state;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent == pid) out.push_back(p);
  }
  closedir(d);
  return out;
}

// A "Name:   N kB" line of /proc/<pid>/status, in KiB; 0 when absent.
uint64_t status_kib(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(name + ":", 0) == 0) return std::stoull(line.substr(name.size() + 1));
  }
  return 0;
}

std::set<std::string> files_in(const std::filesystem::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(dir, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    out.insert(it->path().filename().string());
  }
  return out;
}

// Replaces the file as the service does: a temporary file renamed over it.
void write_status(const std::filesystem::path& state_dir, const std::string& state) {
  const std::filesystem::path tmp = state_dir / "status.json.tmp";
  std::ofstream(tmp) << R"({"state":")" << state
                     << R"(","name":"Office","portal":"https://portal.example.test"})";
  std::filesystem::rename(tmp, state_dir / "status.json");
}

std::string env_or(const char* name, const std::string& fallback = "") {
  const char* v = std::getenv(name);
  return v ? v : fallback;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 60;
  int changes = 12;
  CLI::App cli("The tray idle with its window closed, and its icon's delay");
  cli.add_option("--seconds", seconds, "measured span")->check(CLI::Range(10, 3600));
  cli.add_option("--changes", changes, "status changes timed")->check(CLI::Range(1, 100));
  CLI11_PARSE(cli, argc, argv);

  // A display and a bus of its own: started again under them.
  if (std::getenv("ZZ_TRAY_IDLE_UNDER_DISPLAY") == nullptr) {
    setenv("ZZ_TRAY_IDLE_UNDER_DISPLAY", "1", 1);
    std::vector<std::string> args{ZZ_UNDER_DISPLAY,
                                  std::filesystem::read_symlink("/proc/self/exe")};
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    std::vector<char*> c;
    for (auto& a : args) c.push_back(a.data());
    c.push_back(nullptr);
    execv(ZZ_UNDER_DISPLAY, c.data());
    std::perror("tray_idle: under-display");
    return 1;
  }
  if (geteuid() != 0) {
    std::cerr << "tray_idle: run as root (it installs the service in a root of its own)\n";
    return 1;
  }

  zz::bench::ScratchDir scratch;
  const std::filesystem::path top = scratch.path();
  std::filesystem::permissions(top, std::filesystem::perms(0755));
  zz::test::ServiceRoot service(top);
  if (auto why = service.cannot_run()) {
    std::cerr << "tray_idle: " << *why << "\n";
    return 1;
  }
  std::string why;
  if (!service.prepare(ZZ_PROGRAM, why)) {
    std::cerr << "tray_idle: " << why << "\n";
    return 1;
  }
  zz::test::ProcessResult installed = service.run({"install", "--start"});
  if (installed.exit_code != 0) {
    std::cerr << "tray_idle: install --start: " << installed.err << "\n";
    return 1;
  }

  // The tray's own folders; its daily update check is off, and its feed would be a closed
  // loopback port anyway.
  const std::filesystem::path home = top / "home", state = top / "state";
  const std::filesystem::path data = home / ".local" / "share";
  std::filesystem::create_directories(data / "ZODAZador");
  std::filesystem::create_directories(state);
  std::ofstream(data / "ZODAZador" / "update-check.json") << R"({"enabled":false})";
  write_status(state, "connected");

  const std::string runtime = env_or("XDG_RUNTIME_DIR");
  zz::test::ProcessOptions o;
  o.root = service.root();
  o.env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin",
           "LANG=C.UTF-8",
           "USER=root",
           "HOME=" + home.string(),
           "XDG_DATA_HOME=" + data.string(),
           "XDG_CONFIG_HOME=" + (home / ".config").string(),
           "XDG_RUNTIME_DIR=" + runtime,
           "DISPLAY=" + env_or("DISPLAY"),
           "XAUTHORITY=" + env_or("XAUTHORITY"),
           "DBUS_SESSION_BUS_ADDRESS=" + env_or("DBUS_SESSION_BUS_ADDRESS"),
           "GDK_BACKEND=x11",
           "NO_AT_BRIDGE=1",
           "WEBKIT_DISABLE_DMABUF_RENDERER=1",
           "LIBGL_ALWAYS_SOFTWARE=1",
           "ZODAZADOR_STATE_DIR=" + state.string(),
           "ZODAZADOR_NOTIFY=0",
           "ZODAZADOR_UPDATE_FEED=http://127.0.0.1:9/version.json"};
  const std::filesystem::path icons = std::filesystem::path(runtime) / "zodazador-tray-root-icons";

  const auto started = Clock::now();
  zz::test::PtyProcess tray({zz::test::ServiceRoot::kInstalled, "--tray"}, o);
  if (!tray.started()) {
    std::cerr << "tray_idle: the tray did not start\n";
    return 1;
  }
  // Keeps the terminal read so that the tray never blocks writing to it.
  auto pause = [&](std::chrono::milliseconds d) { (void)tray.wait_for("\x01\x02", d); };
  while (files_in(icons).empty()) {
    if (Clock::now() - started > 30s) {
      std::cerr << "tray_idle: no icon after 30 s; the tray said:\n" << tray.screen() << "\n";
      return 1;
    }
    pause(20ms);
  }
  std::cout << "icon up " << std::chrono::duration<double>(Clock::now() - started).count()
            << " s after the start\n";
  pause(5s);

  const pid_t pid = tray.pid();
  const long ticks_per_s = sysconf(_SC_CLK_TCK);
  const uint64_t cpu0 = cpu_ticks(pid), sw0 = switches(pid);
  uint64_t rss_first = zz::bench::rss_kib(pid), rss_max = rss_first;
  const auto t0 = Clock::now();
  while (Clock::now() - t0 < std::chrono::seconds(seconds)) {
    pause(1s);
    rss_max = std::max(rss_max, zz::bench::rss_kib(pid));
  }
  const double span = std::chrono::duration<double>(Clock::now() - t0).count();
  const uint64_t cpu1 = cpu_ticks(pid), sw1 = switches(pid);
  const uint64_t rss_last = zz::bench::rss_kib(pid);
  const double cpu_s = static_cast<double>(cpu1 - cpu0) / static_cast<double>(ticks_per_s);
  const double share = cpu_s / span * 100.0;
  std::printf("idle, window closed, %.0f s measured:\n", span);
  std::printf("  CPU %.3f s per minute = %.3f %% of one core (target < 0.2 %%): %s\n",
              cpu_s * 60.0 / span, share, share < 0.2 ? "within" : "MISSED");
  std::printf("  wakeups (context switches, all threads) %.0f per minute\n",
              static_cast<double>(sw1 - sw0) * 60.0 / span);
  std::printf("  resident memory %llu KiB at the start, %llu KiB at the end, %llu KiB at most\n",
              static_cast<unsigned long long>(rss_first), static_cast<unsigned long long>(rss_last),
              static_cast<unsigned long long>(rss_max));
  std::printf(
      "  of that at the end: %llu KiB private (RssAnon), %llu KiB mapped files (RssFile, "
      "mostly the GTK and WebKitGTK libraries)\n",
      static_cast<unsigned long long>(status_kib(pid, "RssAnon")),
      static_cast<unsigned long long>(status_kib(pid, "RssFile")));
  std::printf("  child processes: %zu\n", children(pid).size());

  // Each change of state makes the tray write that state's image (when it has none yet) and hand
  // its path to the indicator. The image of the coming state is removed first, so that every
  // change writes one.
  const std::vector<std::string> states{"offline", "connecting", "revoked", "connected"};
  std::map<std::string, std::string> image_of;
  image_of["connected"] = *files_in(icons).begin();
  std::vector<double> delays;
  for (int i = 0; i < changes; ++i) {
    const std::string& next = states[static_cast<size_t>(i) % states.size()];
    if (auto known = image_of.find(next); known != image_of.end()) {
      std::error_code ec;
      std::filesystem::remove(icons / known->second, ec);
    }
    const std::set<std::string> before = files_in(icons);
    // Away from the watcher's 2 s beat by a varying amount.
    pause(std::chrono::milliseconds(137 * (i % 7)));
    const auto changed = Clock::now();
    write_status(state, next);
    std::optional<std::string> appeared;
    while (!appeared && Clock::now() - changed < 10s) {
      // The image is written to a temporary name and renamed: the .png is the finished one.
      for (const std::string& f : files_in(icons)) {
        if (!before.contains(f) && f.ends_with(".png")) appeared = f;
      }
      if (!appeared) std::this_thread::sleep_for(2ms);
    }
    if (!appeared) {
      std::cerr << "tray_idle: the icon did not change to " << next << " within 10 s\n";
      return 1;
    }
    image_of[next] = *appeared;
    delays.push_back(std::chrono::duration<double, std::milli>(Clock::now() - changed).count());
    pause(300ms);
  }
  std::printf(
      "status.json rewritten -> new icon image, %d changes: min %.0f ms, median %.0f ms, "
      "max %.0f ms (the watcher reads every 2 s)\n",
      changes, zz::bench::quantile(delays, 0.0), zz::bench::quantile(delays, 0.5),
      zz::bench::quantile(delays, 1.0));
  return 0;
}
