// The machine's state directory after an administrator's slip, end to end as root: the service
// under the program's own service manager in a root of its own, with the test portal. A folder
// given to another account is moved aside by the command that takes it back, which says where its
// links went and what to do, and `status` says so while the copy is there; one open to every
// account is set right, and what was left in it meanwhile is named with what to do; a person
// without root is told what they can do instead.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>

#include "agent/src/link_pipe/protocol.hpp"
#include "testing/support/eventually.hpp"
#include "testing/support/service_root.hpp"
#include "testing/support/temp_dir.hpp"
#include "testing/support/time_scale.hpp"

namespace zodazador::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// A person's account, which no file of the state directory may belong to.
constexpr uid_t kPerson = 4242;
constexpr const char* kDir = "/var/lib/zodazador";

class StateDirEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = service_.cannot_run()) GTEST_SKIP() << *why;
    std::string why;
    ASSERT_TRUE(service_.prepare(ZZ_PROGRAM_FOR_TESTING, why)) << why;
  }

  ProcessResult z(std::vector<std::string> args, std::optional<uid_t> user = std::nullopt,
                  std::string input = {}) {
    ProcessResult r = service_.run(std::move(args), user, std::move(input));
    EXPECT_FALSE(r.timed_out);
    return r;
  }

  // Links this computer to database `database` with a one-time code, as the window does (the
  // service's link pipe reaches the test portal): its agent id.
  std::string enrol(uint64_t database) {
    service_.portal().script("/api/link/enroll", ScriptedReply::enrol_offered_key(
                                                     {{"database_id", database},
                                                      {"name", "office"},
                                                      {"mode", "self"},
                                                      {"signing_keys", usable_signing_keys()}}));
    auto pipe = system::connect_link_pipe(service_.pipe());
    EXPECT_TRUE(pipe) << pipe.error().to_string();
    if (!pipe || !pipe->write_request(link_pipe::code_request("CODE-1", false))) return "";
    auto line = pipe->read_line(scaled(std::chrono::seconds(30)));
    if (!line || !*line) return "";
    nlohmann::json done = nlohmann::json::parse(**line, nullptr, false);
    EXPECT_EQ(done.value("ok", false), true) << **line;
    return done.value("agent_id", "");
  }

  TempDir tmp_;
  ServiceRoot service_{tmp_.path()};
};

TEST_F(StateDirEndToEnd, AFolderGivenToAnotherAccountIsMovedAsideAndSaidSo) {
  ASSERT_EQ(z({"install", "--start"}).exit_code, 0);
  const std::string id = enrol(502);
  ASSERT_FALSE(id.empty());

  // `chown -R <user> /var/lib/zodazador`.
  const std::filesystem::path dir = service_.state_dir();
  ASSERT_EQ(lchown(dir.c_str(), kPerson, static_cast<gid_t>(-1)), 0);
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    ASSERT_EQ(lchown(e.path().c_str(), kPerson, static_cast<gid_t>(-1)), 0) << e.path();
  }

  ProcessResult r = z({"install", "--start"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::smatch m;
  const std::string err = r.err;
  ASSERT_TRUE(std::regex_search(
      err, m, std::regex(R"(moved aside to (/var/lib/zodazador\.untrusted-[0-9]+) )")))
      << r.err;
  const std::string aside = m[1].str();
  EXPECT_THAT(r.err, HasSubstr(std::string("The state directory ") + kDir +
                               " belonged to another account (uid 4242), not to root or the "
                               "service, so it was moved aside to " +
                               aside + " with everything in it (1 link and its key)"));
  EXPECT_THAT(r.err, HasSubstr("`mv " + aside + " " + kDir + "`"));
  // The link is in the copy, whole.
  const std::filesystem::path copy =
      service_.root() / "var-lib" / std::filesystem::path(aside).filename();
  EXPECT_TRUE(std::filesystem::exists(copy / "links" / id / "agent.key"));

  // While the copy is there `status` says so after the state, below the hint to link the new
  // folder, which stands as for any folder without links.
  r = z({"status"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.out, StartsWith("State:          "));
  EXPECT_THAT(r.out, HasSubstr("\nMoved aside: " + aside + " holds 1 link, not served here"));
  EXPECT_LT(r.out.find("\nNot linked yet. "), r.out.find("\nMoved aside: "));
  std::filesystem::remove_all(copy);
  r = z({"status"});
  EXPECT_THAT(r.out, Not(HasSubstr("Moved aside")));
}

// A folder given to another account and given back with its owner alone (`chown -R root` after
// `chown -R ana:ana`) shuts the service's account out: each refusal says what root does, and the
// steps it gives, followed as given (no `stop` first), start the service with its link.
TEST_F(StateDirEndToEnd, TheStepsToGiveAFolderBackWorkWhenFollowed) {
  ASSERT_EQ(z({"install", "--start"}).exit_code, 0);
  const std::string id = enrol(503);
  ASSERT_FALSE(id.empty());
  const std::filesystem::path dir = service_.state_dir();
  // The service's group, as install made it in the root.
  std::optional<gid_t> group;
  {
    std::ifstream groups(service_.root() / "etc" / "group");
    std::string line;
    while (std::getline(groups, line)) {
      if (line.starts_with("zodazador:")) {
        group = static_cast<gid_t>(std::stoul(line.substr(line.find(':', 10) + 1)));
      }
    }
  }
  ASSERT_TRUE(group) << "install made no service group";
  auto chown_all = [&](uid_t uid, gid_t gid) {
    ASSERT_EQ(lchown(dir.c_str(), uid, gid), 0);
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
      ASSERT_EQ(lchown(e.path().c_str(), uid, gid), 0) << e.path();
    }
  };
  ASSERT_EQ(z({"stop"}).exit_code, 0);
  chown_all(kPerson, kPerson);
  ProcessResult r = z({"start"});
  EXPECT_EQ(r.exit_code, 1);
  const std::string back = std::string("as root, `chown -R root:zodazador ") + kDir + "`";
  EXPECT_THAT(r.err, HasSubstr(back + " gives it back if that was a slip, then "
                                      "`/opt/zodazador/zodazador start`"));

  // Only half followed: the group stays the other account's.
  ASSERT_EQ(z({"stop"}).exit_code, 0);
  chown_all(0, kPerson);
  r = z({"start"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err, HasSubstr("the service may not use its state directory " + std::string(kDir) +
                               ": " + back +
                               " gives it back, then "
                               "`/opt/zodazador/zodazador start`"));

  // Its keeper tries it again 5 s later, in vain, and then waits 30 s: the advice is followed
  // in that wait, as it is given, and `start` starts it now, serving the link; the failure's
  // cause is not told again.
  const std::filesystem::path kept =
      service_.root() / "run" / "zodazador-supervisor" / "zodazador.errors";
  auto kept_file = [&] {
    struct stat st {};
    return lstat(kept.c_str(), &st) == 0 ? st.st_ino : 0;
  };
  const ino_t first_failure = kept_file();
  ASSERT_NE(first_failure, 0u) << "its keeper kept no cause";
  ASSERT_TRUE(eventually([&] {
    auto s = service_.control().manager->query(std::string(system::kServiceName));
    return kept_file() != first_failure && s &&
           s->state == platform::service::ServiceState::Starting && s->pid == 0;
  })) << "its keeper did not try it again";
  chown_all(0, *group);
  r = z({"start"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  r = z({"status"});
  EXPECT_THAT(r.out, HasSubstr("Agent id:     " + id)) << r.out;
  EXPECT_THAT(r.out, Not(HasSubstr("Service:"))) << r.out;
}

TEST_F(StateDirEndToEnd, AFolderOpenToEveryAccountAndWhoMayNotEnrol) {
  ASSERT_EQ(z({"install", "--start"}).exit_code, 0);
  const std::filesystem::path dir = service_.state_dir();

  // Without root, `enroll` and `run` are told what they can do.
  for (const char* command : {"enroll", "run"}) {
    SCOPED_TRACE(command);
    ProcessResult r = z({command}, kPerson);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_THAT(r.err, HasSubstr(std::string("error: `") + command +
                                 "` needs root for the machine's state directory " + kDir +
                                 ": run it as root (`sudo /opt/zodazador/zodazador " + command +
                                 "`), or give it a folder of your own "
                                 "(`ZODAZADOR_STATE_DIR=$HOME/zodazador "
                                 "/opt/zodazador/zodazador " +
                                 command + "`), which no service serves ("));
  }

  // `chmod 0777 /var/lib/zodazador`, and someone leaves a folder in it.
  ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
  std::filesystem::create_directory(dir / "links.old");
  ASSERT_EQ(lchown((dir / "links.old").c_str(), kPerson, kPerson), 0);
  ProcessResult r = z({"enroll"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, std::string("error: secure the state directory ") + kDir +
                       ": it could be changed by every account until now (mode 0777; set back), "
                       "and this was found in it: " +
                       kDir +
                       "/links.old is not a plain file: no folder of that name belongs there: "
                       "look at it, move it out of the state directory, and try again\n");
  EXPECT_EQ(service_.portal().count("/api/link/enroll"), 0u);

  // Taken out, the folder is taken back without a word.
  std::filesystem::remove(dir / "links.old");
  r = z({"install"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.err, Not(HasSubstr("state directory")));
}

}  // namespace
}  // namespace zodazador::test
