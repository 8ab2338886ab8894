#pragma once
// The program's service installed and running under the program's own service manager, in a root of
// its own (a mount namespace, see program_process.hpp) and a network namespace that reaches
// nothing but its own loopback, where the test portal listens too. The test build of the program
// reads the portal's address from portal-for-testing.json next to it. Root only.

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/src/system/pipe_client.hpp"
#include "agent/src/system/service_control.hpp"
#include "testing/portal/test_portal.hpp"
#include "testing/support/netns.hpp"
#include "testing/support/program_process.hpp"

namespace zodazador::test {

class ServiceRoot {
 public:
  // Where the program is installed inside the root.
  static constexpr const char* kInstalled = "/opt/zodazador/zodazador";

  // The root goes in `folder`/root; the folder outlives this.
  explicit ServiceRoot(const std::filesystem::path& folder);
  // Uninstalls the service (which stops it) and stops the portal.
  ~ServiceRoot();
  ServiceRoot(const ServiceRoot&) = delete;
  ServiceRoot& operator=(const ServiceRoot&) = delete;

  // Why this cannot run here (not root, no network namespace); none when it can.
  std::optional<std::string> cannot_run() const;

  // Prepares the root, installs `program` (the test build) in it and starts the portal with
  // answers for logout and heartbeats. The service is not installed yet: `run({"install",
  // "--start"})` does that. False with `why` when a step failed.
  bool prepare(const std::filesystem::path& program, std::string& why);

  // Runs the installed program with `args` inside the root and the namespace, as `user` when
  // set, else as root, with `input` on its standard input.
  ProcessResult run(std::vector<std::string> args, std::optional<uid_t> user = std::nullopt,
                    std::string input = {});

  const std::filesystem::path& root() const { return root_; }
  // The service's state directory and one link's folder, as seen from outside the root.
  std::filesystem::path state_dir() const;
  std::filesystem::path link_dir(const std::string& agent_id) const;

  // The service as the client operations see it: its manager is the supervisor's files in the
  // root, its pipe the socket in the root's /run.
  const system::ServiceControl& control() const { return control_; }
  const system::PipeClientSettings& pipe() const { return pipe_; }
  TestPortal& portal() { return *portal_; }
  const NetNs& ns() const { return ns_; }

 private:
  NetNs ns_;
  std::filesystem::path root_;
  std::unique_ptr<TestPortal> portal_;
  system::ServiceControl control_;
  system::PipeClientSettings pipe_;
};

}  // namespace zodazador::test
