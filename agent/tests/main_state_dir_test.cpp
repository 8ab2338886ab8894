// The machine's state directory as the agent finds it at its start: one that another account owns,
// or that every account may change, holds what anyone may have put there (keys, a portal, an
// allow-list into this network). Neither the service nor a foreground `run` serves it, and the
// refusal says what root does about it.

#include <gmock/gmock.h>
#include <sys/stat.h>
#include <unistd.h>

#include "agent/tests/main_fixture.hpp"

namespace zodazador::main {
namespace {

class ServedStateDir : public CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    env["ZODAZADOR_SERVICE_MANAGER"] = "supervisor";
    ctx.run_agent = [this](const AgentRun&) -> Result<AgentRunOutcome> {
      ran = true;
      return AgentRunOutcome{"Stopped", false};
    };
  }
  bool ran = false;
};

TEST_F(ServedStateDir, NeitherTheServiceNorARunServesAFolderAnyoneMayHaveChanged) {
  const std::string exe = (tmp / "opt" / "zodazador").string();
  // The machine's folder, which `run` finds through ZODAZADOR_STATE_DIR here.
  ctx.default_state = state;
  const std::filesystem::path dir = state.dir;
  struct Case {
    const char* name;
    bool needs_root;
    std::function<void()> make;
    std::string why;
  };
  const Case cases[] = {
      {"open to every account", false,
       [&] { ASSERT_EQ(chmod(dir.c_str(), 0777), 0); },
       "the state directory " + dir.string() +
           " can be changed by every account (mode 0777), so it is not served: as root, `" + exe +
           " install --start` sets it right and checks what is in it"},
      {"given to another account", true,
       [&] { ASSERT_EQ(chown(dir.c_str(), files::kNobody, files::kNobody), 0); },
       "the state directory " + dir.string() +
           " belongs to another account (uid 65534), not to root or the service, so it is not "
           "served: as root, `chown -R root " +
           dir.string() + "` gives it back if that was a slip, then `" + exe + " start`; or `" +
           exe + " install --start` moves it aside with its links and makes a new one"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && geteuid() != 0) continue;  // giving a folder away needs root
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    c.make();
    for (const char* command : {"service", "run"}) {
      SCOPED_TRACE(command);
      err.str("");
      EXPECT_EQ(run({command}), 1);
      EXPECT_EQ(err.str(), std::string("error: ") +
                               (command == std::string("service") ? "service failed: " : "") +
                               c.why + "\n");
      EXPECT_FALSE(ran);
      EXPECT_FALSE(std::filesystem::exists(dir / "agent.lock")) << "nothing was taken";
    }
  }
}

}  // namespace
}  // namespace zodazador::main
