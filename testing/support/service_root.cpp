/*
 * Gives a test a private install of the program. prepare fills a mount root, copies the program
 * and the portal's authority into its /opt/zodazador and starts the portal inside the network
 * namespace. It also points the control and pipe settings at the root's files. run then executes
 * the installed copy inside both namespaces. prepare must succeed before run, control, pipe or
 * portal are used.
 */
#include "testing/support/service_root.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "platform/src/service/own_manager.hpp"

namespace zodazador::test {

ServiceRoot::ServiceRoot(const std::filesystem::path& folder) : root_(folder / "root") {}

ServiceRoot::~ServiceRoot() {
  // With no portal, prepare never got as far as its start, so nothing needs uninstalling. The
  // uninstall's result is ignored either way.
  if (!portal_) return;
  // Stops the service when the test did not get that far.
  (void)run({"uninstall"});
  portal_->stop();
}

std::optional<std::string> ServiceRoot::cannot_run() const {
  if (geteuid() != 0) return "installs a service: root only";
  if (!ns_.ok()) return "no network namespace: " + ns_.why();
  return std::nullopt;
}

bool ServiceRoot::prepare(const std::filesystem::path& program, std::string& why) {
  if (!prepare_root(root_)) {
    why = "the root could not be prepared";
    return false;
  }
  std::filesystem::path opt = root_ / "opt" / "zodazador";
  std::error_code ec;
  std::filesystem::create_directories(opt, ec);
  // Mode 0755 lets accounts other than root pass into the folder to run the program.
  chmod(opt.c_str(), 0755);
  if (!std::filesystem::copy_file(program, opt / "zodazador", ec)) {
    why = "copying the program: " + ec.message();
    return false;
  }

  // The portal listens on the namespace's loopback, where the service and the commands run.
  std::string failed = "the portal did not start";
  if (!ns_.inside([&] {
        auto started = TestPortal::start();
        if (started) {
          portal_ = std::move(*started);
        } else {
          failed = started.error().to_string();
        }
      }) ||
      !portal_) {
    why = failed;
    return false;
  }
  if (!std::filesystem::copy_file(portal_->ca_file(), opt / "portal-ca.pem", ec)) {
    why = "copying the portal's authority: " + ec.message();
    return false;
  }
  chmod((opt / "portal-ca.pem").c_str(), 0644);
  // The authority's path is written as the program sees it inside the root, not the path out here.
  std::ofstream(opt / "portal-for-testing.json")
      << nlohmann::json{{"url", portal_->url()}, {"ca_file", "/opt/zodazador/portal-ca.pem"}}
             .dump();
  portal_->set_default("/api/logout", ScriptedReply::json(200, nlohmann::json::object()));
  portal_->set_default("/api/link/heartbeat", ScriptedReply::json(200, {{"ok", true}}));

  platform::service::OwnManagerPaths paths;
  // These outside paths match the bind mounts: root/var-lib is /var/lib and root/run is /run
  // inside, so both sides see the same supervisor files.
  paths.registrations = root_ / "var-lib" / "zodazador-supervisor";
  paths.pids = root_ / "run" / "zodazador-supervisor";
  paths.runtime = root_ / "run";
  control_.manager = std::make_shared<platform::service::OwnManager>(paths);
  control_.state_dir = state_dir();
  pipe_ = system::pipe_settings(control_);
  pipe_.socket_path = root_ / "run" / "zodazador" / "service.sock";
  return true;
}

ProcessResult ServiceRoot::run(std::vector<std::string> args, std::optional<uid_t> user,
                               std::string input) {
  // The full installed path goes first because execve searches no PATH. PATH in the environment
  // serves what the program itself starts.
  args.insert(args.begin(), kInstalled);
  ProcessOptions o;
  o.root = root_;
  o.user = user;
  o.input = std::move(input);
  o.env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LANG=C.UTF-8"};
  ProcessResult r;
  if (!ns_.inside([&] { r = run_process(args, o); })) r.err = "the namespace could not be entered";
  return r;
}

std::filesystem::path ServiceRoot::state_dir() const { return root_ / "var-lib" / "zodazador"; }

std::filesystem::path ServiceRoot::link_dir(const std::string& agent_id) const {
  return state_dir() / "links" / agent_id;
}

}  // namespace zodazador::test
