// The window's logging switch against the service's own pipe server and session.

#include "tray/src/ipc/set_logging.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "agent/src/link_pipe/server.hpp"
#include "agent/src/log.hpp"
#include "agent/src/session/session.hpp"
#include "testing/support/temp_dir.hpp"

namespace zodazador::ipc {
namespace {

using namespace std::chrono_literals;
namespace ps = platform::service;

// The client settings aim at a socket in the temporary folder. A short connect limit and retry
// pause make the last call, with no server left, give up quickly.
class SetLogging : public ::testing::Test {
 protected:
  void SetUp() override {
    settings_.socket_path = dir_ / "service.sock";
    settings_.connect_limit = 300ms;
    settings_.retry_pause = 20ms;
    // Both hooks succeed while missing_ is false, and service_pid reports this test process's own
    // pid. Once missing_ is set, both fail with DoesNotExist.
    settings_.service_pid = [this]() -> Result<pid_t> {
      if (missing_) return fail(ps::service_error(ps::ServiceErrc::DoesNotExist, "no service"));
      return ::getpid();
    };
    settings_.start_service = [this]() -> Result<void> {
      if (missing_) return fail(ps::service_error(ps::ServiceErrc::DoesNotExist, "no service"));
      return {};
    };
  }

  test::TempDir dir_;
  system::PipeClientSettings settings_;
  bool missing_ = false;
};

// A real link_pipe server running session::run serves on its own thread. Turning logging on must
// create state/logging-on and set the log flag, and turning it off must remove the file. Each call
// runs the refresh callback once.
TEST_F(SetLogging, AsksTheServiceAndAlwaysRefreshes) {
  files::BindingPaths state{dir_ / "state", dir_ / "state", true};
  std::filesystem::create_directory(state.root);
  link_pipe::ServerSettings server_settings;
  server_settings.socket_path = settings_.socket_path;
  auto portal = portal::make_client("https://127.0.0.1:9", 1);
  enroll::MachineFacts facts{"host", "linux", "1.2.3"};
  session::ServiceHooks hooks;
  link_pipe::Server server(server_settings,
                           [&](link_pipe::LinkRequest r, link_pipe::Conversation& c, bool) {
                             return session::run(std::move(r), c, portal, state, facts, hooks);
                           });
  // serve blocks, so it runs on a thread; join only returns after stop_for_testing has ended it.
  std::thread serving([&] { server.serve(); });
  int refreshed = 0;
  ipc::set_logging(true, settings_, [&] { ++refreshed; });
  EXPECT_EQ(refreshed, 1);
  EXPECT_TRUE(std::filesystem::exists(state.root / "logging-on"));
  EXPECT_TRUE(log::logging_on());
  // This call's refresh is counted too, and checked through the total at the end.
  ipc::set_logging(false, settings_, [&] { ++refreshed; });
  EXPECT_FALSE(std::filesystem::exists(state.root / "logging-on"));
  server.stop_for_testing();
  serving.join();

  // With the server stopped and the service reported missing, the refresh still runs: 1 + 1 + 1 =
  // 3.
  missing_ = true;
  ipc::set_logging(true, settings_, [&] { ++refreshed; });
  EXPECT_EQ(refreshed, 3);
}

}  // namespace
}  // namespace zodazador::ipc
