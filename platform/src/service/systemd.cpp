/*
 * Manages services through systemd by writing a unit file and a polkit rule and by running
 * systemctl. `systemctl show` output is parsed into a ServiceStatus. create_or_configure writes
 * both files, reloads systemd, then enables or disables the unit; remove disables the unit before
 * deleting its file and reloads afterwards. start and stop query the unit first and return once
 * systemctl has queued the job. system_service_manager chooses this manager only when systemd
 * runs, and OwnManager otherwise.
 */
#include "platform/src/service/systemd.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>

#include "base/src/text.hpp"
#include "platform/src/fs/replace_file.hpp"
#include "platform/src/process.hpp"
#include "platform/src/service/own_manager.hpp"

namespace zodazador::platform::service {
namespace {

// Context added to an error from writing the polkit rule, so the caller sees which part of the
// install failed.
constexpr std::string_view kLetUsersControl = "let signed-in users start and stop the service";

std::string unit_of(const std::string& name) { return name + ".service"; }

// A word of an ExecStart line: quoted, with the characters systemd would expand escaped.
std::string exec_word(std::string_view word) {
  // Each `"` or `\` gets a backslash in front, and `%` and `$` are doubled, so systemd neither
  // ends the word nor expands a specifier or variable; for example `50%$x` becomes `"50%%$$x"`.
  std::string out = "\"";
  for (char c : word) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '%') out += '%';
    if (c == '$') out += '$';
    out += c;
  }
  return out + "\"";
}

// A path in a unit's path list: quoted, with the specifier sign doubled.
std::string path_word(const std::filesystem::path& path) {
  // The same quoting as exec_word, except that `$` passes unchanged.
  std::string out = "\"";
  for (char c : path.string()) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  return out + "\"";
}

Result<void> check_line_text(std::string_view what, std::string_view text) {
  for (char c : text) {
    // Any byte below 0x20, or DEL, refuses the value: a newline in it would end the unit line and
    // start another directive.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return fail(fmt::format("the service's {} holds a control character", what));
    }
  }
  return {};
}

Result<void> write_root_file(const std::filesystem::path& path, std::string_view text) {
  // Written with mode 0644 through replace_file; the error names the path.
  return with_context(fs::replace_file(path, text, 0644), "write " + path.string());
}

Result<ToolOutput> systemctl(std::vector<std::string> args) {
  // The tool name goes first, so callers pass only the subcommand and its words.
  args.insert(args.begin(), "systemctl");
  ZZ_TRY(ToolOutput out, run_tool(args));
  if (out.exit_code != 0) {
    // The error text is systemctl's error output, trimmed and with invalid UTF-8 repaired; when
    // that is empty it reads, for example, "systemctl ended with 5".
    std::string text(text::trim(utf8::repair(out.err)));
    if (text.empty()) text = fmt::format("systemctl ended with {}", out.exit_code);
    // polkit's refusal, or its wish to ask for a password where nobody can be asked.
    ServiceErrc code = text.find("Access denied") != std::string::npos ||
                               text.find("access denied") != std::string::npos ||
                               text.find("Interactive authentication required") != std::string::npos
                           ? ServiceErrc::AccessDenied
                           : ServiceErrc::Other;
    return fail(service_error(code, text));
  }
  return out;
}

}  // namespace

bool systemd_runs() {
  struct stat st {};
  // lstat, so a symbolic link at that path does not count as a running systemd.
  return lstat("/run/systemd/system", &st) == 0 && S_ISDIR(st.st_mode);
}

std::string format_unit(const ServiceConfig& c) {
  // Program and arguments become one ExecStart line of quoted words, each passed through
  // exec_word.
  std::string exec = exec_word(c.program.string());
  for (const std::string& a : c.arguments) exec += " " + exec_word(a);
  std::string runtime =
      c.runtime_dir.empty()
          ? std::string()
          : fmt::format("RuntimeDirectory={}\nRuntimeDirectoryMode=0755\n", c.runtime_dir);
  // A limit of zero or less leaves TimeoutStopSec out, so systemd's default applies; a count of 30
  // gives "TimeoutStopSec=30".
  std::string stop_limit =
      c.stop_limit.count() > 0 ? fmt::format("TimeoutStopSec={}\n", c.stop_limit.count()) : "";
  // Without a state folder the service may write nothing but its runtime folder. No
  // RestrictSUIDSGID: the state folders are set-group-ID, so that what root and the service
  // write in them shares the service's group, and the service makes such folders itself.
  std::string writes =
      c.state_dir.empty() ? std::string() : "ReadWritePaths=" + path_word(c.state_dir) + "\n";
  // The arguments fill the placeholders in order: User and Group both take the account, and the
  // Environment line tells the program that systemd started it.
  return fmt::format(
      "[Unit]\n"
      "Description={}\n"
      "After=network-online.target\n"
      "Wants=network-online.target\n"
      "\n"
      "[Service]\n"
      "Type=simple\n"
      "ExecStart={}\n"
      "User={}\n"
      "Group={}\n"
      "Environment={}=systemd\n"
      "Restart=on-failure\n"
      "RestartSec=5\n"
      "{}"
      "{}"
      "# The service reads the system, writes only its state and runtime folders, talks UDP,\n"
      "# TCP, its local socket and the kernel's address list (netlink), and needs no privilege.\n"
      "# It keeps the machine's users and /proc: the link pipe names its callers by their real\n"
      "# user and login session, and the owner check reads /proc/net/tcp and tcp6.\n"
      "ProtectSystem=strict\n"
      "{}"
      "ProtectHome=yes\n"
      "PrivateTmp=yes\n"
      "PrivateDevices=yes\n"
      "DevicePolicy=closed\n"
      "PrivateMounts=yes\n"
      "ProtectKernelTunables=yes\n"
      "ProtectKernelModules=yes\n"
      "ProtectKernelLogs=yes\n"
      "ProtectControlGroups=yes\n"
      "ProtectClock=yes\n"
      "ProtectHostname=yes\n"
      "NoNewPrivileges=yes\n"
      "CapabilityBoundingSet=\n"
      "AmbientCapabilities=\n"
      "RestrictNamespaces=yes\n"
      "RestrictRealtime=yes\n"
      "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6 AF_NETLINK\n"
      "LockPersonality=yes\n"
      "MemoryDenyWriteExecute=yes\n"
      "RemoveIPC=yes\n"
      "KeyringMode=private\n"
      "SystemCallArchitectures=native\n"
      "SystemCallFilter=@system-service\n"
      "SystemCallFilter=~@privileged @resources\n"
      "SystemCallErrorNumber=EPERM\n"
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n",
      c.display_name, exec, c.account, c.account, kManagerEnv, runtime, stop_limit, writes);
}

std::string format_polkit_rule(const std::string& unit) {
  // The doubled braces are fmt's escape for literal braces in the JavaScript. The rule answers yes
  // only for start and stop of this one unit by a local, active session; for any other request it
  // returns nothing, so polkit goes on to its other rules.
  return fmt::format(
      "// Signed-in users of this computer may start and stop the ZODAZador agent.\n"
      "polkit.addRule(function(action, subject) {{\n"
      "  if (action.id == \"org.freedesktop.systemd1.manage-units\" &&\n"
      "      action.lookup(\"unit\") == \"{}\" &&\n"
      "      (action.lookup(\"verb\") == \"start\" || action.lookup(\"verb\") == \"stop\") &&\n"
      "      subject.local && subject.active) {{\n"
      "    return polkit.Result.YES;\n"
      "  }}\n"
      "}});\n",
      unit);
}

Result<ServiceStatus> parse_show(const std::string& unit, std::string_view output) {
  std::string load, active, file_state, user;
  long long pid = 0, restarts = 0;
  std::istringstream in{std::string(output)};
  std::string line;
  // Lines without `=` are skipped and unknown keys ignored; a key seen twice keeps its last value,
  // and a number that does not parse reads as 0.
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "LoadState") load = value;
    if (key == "ActiveState") active = value;
    if (key == "MainPID") pid = std::atoll(value.c_str());
    if (key == "UnitFileState") file_state = value;
    if (key == "User") user = value;
    if (key == "NRestarts") restarts = std::atoll(value.c_str());
  }
  // No LoadState line at all is treated like a unit that is not found.
  if (load == "not-found" || load.empty()) {
    return fail(service_error(ServiceErrc::DoesNotExist, "the unit " + unit + " does not exist"));
  }
  ServiceStatus s;
  if (active == "active" || active == "reloading") {
    s.state = ServiceState::Running;
  } else if (active == "activating") {
    s.state = ServiceState::Starting;
  } else if (active == "deactivating") {
    s.state = ServiceState::Stopping;
  } else {
    // "inactive", "failed" and any other state count as stopped.
    s.state = ServiceState::Stopped;
  }
  s.pid = pid > 0 ? static_cast<pid_t>(pid) : 0;
  // Enabled units start at boot; a masked one cannot be started at all; every other state
  // (disabled, static, ...) starts only when asked.
  if (file_state == "enabled" || file_state == "enabled-runtime") {
    s.start_type = StartType::Automatic;
  } else if (file_state == "masked" || file_state == "masked-runtime") {
    s.start_type = StartType::Disabled;
  } else {
    s.start_type = StartType::OnDemand;
  }
  s.account = user;
  // The journal keeps the service's output; only some may read it, so it is named, not read.
  s.error_log = "journalctl -u " + unit.substr(0, unit.rfind(".service"));
  // NRestarts counts the restarts systemd made under Restart=on-failure.
  s.restarted = restarts > 0;
  return s;
}

Result<void> Systemd::open() {
  // Only install and remove call this; query, start and stop leave the refusal to systemctl and
  // polkit, which is mapped to AccessDenied.
  if (geteuid() != 0) {
    return fail(service_error(ServiceErrc::AccessDenied, "access is denied (os error 13)"));
  }
  return {};
}

Result<void> Systemd::create_or_configure(const ServiceConfig& c) {
  ZZ_CHECK(open());
  ZZ_CHECK(check_line_text("program path", c.program.string()));
  ZZ_CHECK(check_line_text("display name", c.display_name));
  // Arguments are not checked here; exec_word quotes them.
  ZZ_CHECK(check_line_text("state folder", c.state_dir.string()));
  std::string unit = unit_of(c.name);
  ZZ_CHECK(write_root_file(paths_.units / unit, format_unit(c)));
  std::error_code ec;
  // A failure to make the rules folder is ignored here; it shows up when the rule is written.
  std::filesystem::create_directories(paths_.polkit_rules, ec);
  std::filesystem::path rule = paths_.polkit_rules / ("50-" + c.name + ".rules");
  ZZ_CHECK(
      with_context(write_root_file(rule, format_polkit_rule(unit)), std::string(kLetUsersControl)));
  // The reload comes before enable or disable so that systemd reads the new or changed unit first.
  ZZ_CHECK(systemctl({"daemon-reload"}));
  if (c.start_type == StartType::Automatic) {
    ZZ_CHECK(systemctl({"enable", "--quiet", unit}));
  } else {
    ZZ_CHECK(systemctl({"disable", "--quiet", unit}));
  }
  return {};
}

Result<ServiceStatus> Systemd::query(const std::string& name) {
  std::string unit = unit_of(name);
  ZZ_TRY(ToolOutput out,
         systemctl({"show", "--property=LoadState,ActiveState,MainPID,UnitFileState,User,NRestarts",
                    "--", unit}));
  return parse_show(unit, out.out);
}

Result<void> Systemd::start(const std::string& name) {
  ZZ_TRY(ServiceStatus s, query(name));
  // A unit that is stopping passes, so a start may follow a stop still in progress.
  if (s.state == ServiceState::Running || s.state == ServiceState::Starting) {
    return fail(service_error(ServiceErrc::AlreadyRunning,
                              "an instance of the service is already running"));
  }
  // --no-block returns once the job is queued, so a service that then fails to start is reported
  // by a later query, not here.
  ZZ_CHECK(systemctl({"start", "--no-block", "--", unit_of(name)}));
  return {};
}

Result<void> Systemd::stop(const std::string& name) {
  ZZ_TRY(ServiceStatus s, query(name));
  if (s.state == ServiceState::Stopped) {
    return fail(service_error(ServiceErrc::NotActive, "the service has not been started"));
  }
  ZZ_CHECK(systemctl({"stop", "--no-block", "--", unit_of(name)}));
  return {};
}

Result<void> Systemd::remove(const std::string& name) {
  ZZ_CHECK(open());
  std::string unit = unit_of(name);
  std::filesystem::path file = paths_.units / unit;
  struct stat st {};
  // Only a missing file counts as "does not exist"; any other lstat failure is passed on as an OS
  // error.
  if (lstat(file.c_str(), &st) != 0) {
    if (errno == ENOENT) {
      return fail(service_error(ServiceErrc::DoesNotExist, "the unit " + unit + " does not exist"));
    }
    return fail(service_os_error(errno));
  }
  // Disable runs while the unit file still exists, because systemctl reads it to find the links to
  // remove.
  ZZ_CHECK(systemctl({"disable", "--quiet", unit}));
  if (::unlink(file.c_str()) != 0) return fail(service_os_error(errno));
  ::unlink((paths_.polkit_rules / ("50-" + name + ".rules")).c_str());
  // The reload lets systemd forget the deleted unit.
  ZZ_CHECK(systemctl({"daemon-reload"}));
  return {};
}

Result<std::unique_ptr<ServiceProcess>> Systemd::open_process(pid_t pid) {
  return service::open_process(pid);
}

std::unique_ptr<ServiceManager> system_service_manager() {
  // The same check as systemd_runs: without /run/systemd/system, the program's own manager is
  // used.
  if (systemd_runs()) return std::make_unique<Systemd>();
  return std::make_unique<OwnManager>();
}

}  // namespace zodazador::platform::service
