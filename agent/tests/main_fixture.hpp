#pragma once
// A console command run in-process: string streams for the console, the state directory and
// the portal from the environment as an unelevated process sees them, a fake service manager.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <sstream>

#include "agent/src/main/commands.hpp"
#include "agent/src/main/entry.hpp"
#include "agent/tests/files_fixture.hpp"
#include "platform/src/elevation.hpp"
#include "testing/support/fake_service_manager.hpp"

namespace zodazador::main {

// The service's refusal of a folder given away, with what root does about it, as its manager
// keeps it: longer than a cause was once cut at.
inline constexpr std::string_view kGivenAwayCause =
    "the state directory /var/lib/zodazador belongs to another account (uid 4242), not to root or "
    "the service, so it is not served: as root, `chown -R root:zodazador /var/lib/zodazador` gives "
    "it back if that was a slip, then `/opt/zodazador/zodazador start`; or "
    "`/opt/zodazador/zodazador install --start` moves it aside with its links and makes a new one";

class CommandTest : public files::StateDirTest {
 protected:
  void SetUp() override {
    files::StateDirTest::SetUp();
    platform::set_elevated_for_testing(false);
    setenv("ZODAZADOR_STATE_DIR", state.dir.c_str(), 1);
    unsetenv("ZODAZADOR_PORTAL");
    ctx.console.in = &in;
    ctx.console.out = &out;
    ctx.console.err = &err;
    ctx.console.read_password = [this](std::string_view prompt) -> Result<WipedText> {
      err << prompt;
      if (passwords.empty()) return fail("unexpected end of file");
      WipedText p(passwords.front());
      passwords.erase(passwords.begin());
      return p;
    };
    ctx.make_manager = [this] { return std::make_unique<test::FakeServiceManager>(services); };
    ctx.install_dir = tmp / "opt";
    ctx.program = tmp / "opt" / "zodazador";
    ctx.default_state = files::BindingPaths{tmp / "machine", tmp / "machine", false};
    ctx.system_autostart_dir = tmp / "xdg-autostart";
    ctx.getenv = [this](std::string_view name) -> std::optional<std::string> {
      auto it = env.find(std::string(name));
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    ctx.waits.clock.sleep = [this](std::chrono::milliseconds d) { slept.push_back(d); };
    // Time moves only by what was slept.
    ctx.waits.clock.now = [this] {
      std::chrono::steady_clock::time_point t;
      for (auto d : slept) t += d;
      return t;
    };
    ctx.ensure_account = [] { return Result<void>(); };
    ctx.run_agent = [](const AgentRun&) -> Result<AgentRunOutcome> {
      return AgentRunOutcome{"Stopped", false};
    };
  }
  void TearDown() override {
    unsetenv("ZODAZADOR_STATE_DIR");
    unsetenv("ZODAZADOR_PORTAL");
    platform::set_elevated_for_testing(std::nullopt);
    files::StateDirTest::TearDown();
  }

  // Parses `args` as the entry does and runs it; the exit code.
  int run(std::vector<std::string> args) {
    return main::main(args, Roles{[](TrayFlags) { return 1; }}, ctx);
  }

  std::istringstream in;
  std::ostringstream out, err;
  std::vector<std::string> passwords;
  std::map<std::string, std::string> env;
  std::vector<std::chrono::milliseconds> slept;
  std::shared_ptr<test::FakeServices> services = std::make_shared<test::FakeServices>();
  Context ctx;
};

}  // namespace zodazador::main
