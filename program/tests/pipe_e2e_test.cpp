// The link pipe end to end as root: the service process under the program's own service manager, in
// a root of its own and a network namespace that reaches nothing but its own loopback, serves
// the pipe; a client enrols through it against the test portal, the run loop starts the binding,
// `status` shows it and `unlink` takes it off (0 with the portal told, 3 with the portal down).
// An account in no login session (as a system service's or an SSH user's would be) is refused
// and changes nothing.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "agent/src/system/service_control.hpp"
#include "base/src/json_secret.hpp"
#include "platform/src/login_session.hpp"
#include "testing/support/eventually.hpp"
#include "testing/support/local_pipe.hpp"
#include "testing/support/service_root.hpp"
#include "testing/support/temp_dir.hpp"

namespace zodazador::test {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr uid_t kNobodyUid = 65534;
const std::chrono::milliseconds kLineDeadline = scaled(20s);

nlohmann::json parse(const Result<std::optional<std::string>>& line) {
  if (!line) {
    ADD_FAILURE() << line.error().to_string();
    return nullptr;
  }
  if (!*line) {
    ADD_FAILURE() << "the service closed the connection";
    return nullptr;
  }
  return nlohmann::json::parse(**line, nullptr, false);
}

// Every entry below `dir` with its size, in order; the log folder aside.
std::vector<std::string> listing(const std::filesystem::path& dir) {
  std::vector<std::string> entries;
  std::error_code ec;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir, ec)) {
    std::string name = e.path().lexically_relative(dir).string();
    if (name.starts_with("Logs")) continue;
    std::error_code size_ec;
    auto size = e.is_regular_file() ? e.file_size(size_ec) : 0;
    entries.push_back(name + " " + std::to_string(size));
  }
  std::sort(entries.begin(), entries.end());
  return entries;
}

class PipeEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = service_.cannot_run()) GTEST_SKIP() << *why;
    std::string why;
    ASSERT_TRUE(service_.prepare(ZZ_PROGRAM_FOR_TESTING, why)) << why;
    portal_ = &service_.portal();
    control_ = service_.control();
    pipe_ = service_.pipe();
  }

  ProcessResult z(std::vector<std::string> args, std::optional<uid_t> user = std::nullopt) {
    ProcessResult r = service_.run(std::move(args), user);
    EXPECT_FALSE(r.timed_out);
    return r;
  }

  std::filesystem::path link_dir(const std::string& id) const { return service_.link_dir(id); }

  TempDir tmp_;
  ServiceRoot service_{tmp_.path()};
  TestPortal* portal_ = nullptr;
  system::ServiceControl control_;
  system::PipeClientSettings pipe_;
};

TEST_F(PipeEndToEnd, EnrolStatusAndUnlinkThroughTheService) {
  ProcessResult r = z({"install", "--start"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto pid = system::service_pid(control_);
  ASSERT_TRUE(pid) << pid.error().to_string();

  // An account in no login session may not enrol: the service refuses it before reading its
  // request, and neither the portal nor the state directory hears of it.
  ::chmod(tmp_.path().c_str(), 0755);  // so that it reaches the socket
  // The run loop writes the overall status once it runs: the listing is taken after that.
  ASSERT_TRUE(eventually(
      [&] { return std::filesystem::exists(service_.state_dir() / "status.json"); }, 20s));
  const std::vector<std::string> state_before = listing(service_.state_dir());
  {
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(pipe_.socket_path); }, 20s));
    system::PipeConnection outsider(connect_client_as(pipe_.socket_path, kNobodyUid));
    // The refusal may close the connection before the request is written: then the write
    // reports it.
    auto written = outsider.write_request(json::secret_line(
        nlohmann::json{{"v", 1}, {"method", "login"}, {"email", "a@b.c"}, {"password", "pw"}}));
    auto refused = written ? outsider.read_line(kLineDeadline) : std::unexpected(written.error());
    ASSERT_FALSE(refused);
    EXPECT_TRUE(system::access_denied(refused.error())) << refused.error().to_string();
  }
  EXPECT_EQ(portal_->count("/api/login"), 0u);
  EXPECT_EQ(listing(service_.state_dir()), state_before);

  // Enrolment with a sign-in: the two-factor code and the database are asked of the client.
  portal_->script(
      "/api/login",
      ScriptedReply::json(401, nlohmann::json::object({{"error", "two_factor_required"}})));
  portal_->script("/api/login",
                  ScriptedReply::json(200, {{"session", {{"access_token", "tok-1"}}}}));
  portal_->script("/api/link/enroll-token",
                  ScriptedReply::json(
                      409, {{"error", "choose_database"},
                            {"databases",
                             {{{"id", 3}, {"label", "three"}}, {{"id", 7}, {"label", "seven"}}}}}));
  portal_->script(
      "/api/link/enroll-token",
      ScriptedReply::enrol_offered_key({{"database_id", 7},
                                        {"name", "office"},
                                        {"mode", "self"},
                                        {"signing_keys", usable_signing_keys()}}));
  auto c = system::connect_link_pipe(pipe_);
  ASSERT_TRUE(c) << c.error().to_string();
  ASSERT_TRUE(c->write_request(json::secret_line(nlohmann::json{
      {"v", 1}, {"method", "login"}, {"email", "a@b.c"}, {"password", "pw"}, {"name", "office"}})));
  EXPECT_EQ(parse(c->read_line(kLineDeadline)),
            nlohmann::json({{"type", "ask"}, {"what", "two_factor"}}));
  ASSERT_TRUE(platform::send_all(c->fd(), "{\"code\":\"123456\"}\n"));
  nlohmann::json asked = parse(c->read_line(kLineDeadline));
  EXPECT_EQ(asked["what"], "database");
  ASSERT_TRUE(platform::send_all(c->fd(), "{\"database_id\":7}\n"));
  nlohmann::json done = parse(c->read_line(kLineDeadline));
  ASSERT_EQ(done["ok"], true) << done.dump();
  EXPECT_EQ(done["service"], "restarted");
  const std::string first = done.value("agent_id", "");
  ASSERT_EQ(first.size(), 64u);
  EXPECT_EQ(portal_->requests("/api/login").at(1).json()["code"], "123456");

  // A second link, by one-time code: the portal turns down the first link's key, which belongs
  // to another database, and takes a fresh one.
  portal_->script("/api/link/enroll",
                  ScriptedReply::json(409, nlohmann::json::object({{"error", "conflict"}})));
  portal_->script(
      "/api/link/enroll",
      ScriptedReply::enrol_offered_key({{"database_id", 8},
                                        {"name", "branch"},
                                        {"mode", "self"},
                                        {"signing_keys", usable_signing_keys()}}));
  c = system::connect_link_pipe(pipe_);
  ASSERT_TRUE(c) << c.error().to_string();
  ASSERT_TRUE(c->write_request(
      json::secret_line(nlohmann::json{{"v", 1}, {"method", "code"}, {"code", "ABC-1"}})));
  done = parse(c->read_line(kLineDeadline));
  ASSERT_EQ(done["ok"], true) << done.dump();
  const std::string second = done.value("agent_id", "");
  ASSERT_EQ(second.size(), 64u);
  ASSERT_NE(second, first);

  // The run loop serves both: each binding's supervisor writes its status and heartbeats.
  for (const std::string& id : {first, second}) {
    EXPECT_TRUE(
        eventually([&] { return std::filesystem::exists(link_dir(id) / "status.json"); }, 20s))
        << "no status.json for " << id;
  }
  EXPECT_TRUE(eventually([&] { return portal_->count("/api/link/heartbeat") >= 2; }, 20s));
  r = z({"status"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("  Agent id:     " + first + "\n"));
  EXPECT_THAT(r.out, HasSubstr("  Agent id:     " + second + "\n"));

  // Nor may it remove a link: `unlink` tells it why.
  r = z({"unlink", first}, kNobodyUid);
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  // Where logind keeps no sessions, the refusal names that rather than an SSH session.
  EXPECT_THAT(r.err, HasSubstr(platform::logind_runs()
                                   ? "the running ZODAZador service does not take this from an SSH"
                                   : "since this computer keeps no login sessions"));
  EXPECT_TRUE(std::filesystem::exists(link_dir(first) / "agent.key"));
  EXPECT_EQ(portal_->count("/api/link/unlink"), 0u);

  // Root: the portal is told and the run loop removes the binding.
  portal_->script("/api/link/unlink", ScriptedReply::json(200, nlohmann::json::object()));
  r = z({"unlink", first});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.out,
            "Removed \"office\" from this computer; the portal was told and removes the "
            "agent.\n");
  EXPECT_FALSE(std::filesystem::exists(link_dir(first)));
  EXPECT_EQ(portal_->requests("/api/link/unlink").at(0).json()["agent_id"], first);

  // The portal down: removed all the same, exit 3.
  portal_->stop();
  r = z({"unlink", second});
  EXPECT_EQ(r.exit_code, 3) << r.out << r.err;
  EXPECT_THAT(r.err, HasSubstr("Removed \"branch\" from this computer, but the portal could not "
                               "be told"));
  EXPECT_FALSE(std::filesystem::exists(link_dir(second)));

  // The same service process served it all.
  auto still = system::service_pid(control_);
  ASSERT_TRUE(still) << still.error().to_string();
  EXPECT_EQ(*still, *pid);
  EXPECT_THAT(portal_->problems(), IsEmpty());
  r = z({"stop"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(
      system::wait_for_state(control_, platform::service::ServiceState::Stopped, scaled(30s)));
}

}  // namespace
}  // namespace zodazador::test
