// A writer killed at any point leaves the old or the new file, never a torn one.
#include <fmt/format.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>

#include "agent/tests/files_fixture.hpp"
#include "testing/support/child.hpp"

namespace zodazador::files {
namespace {

using test::put_file;

constexpr int kKills = 200;

State big_state(const std::string& id, const std::string& fill) {
  State s = make_state(id);
  for (int i = 0; i < 150; ++i) s.allow.push_back(fill + std::to_string(i));
  return s;
}

Status big_status(const std::string& fill) {
  Status s;
  s.state = files::LinkState::Connected;
  s.portal = "https://p";
  s.version = "1.2.3";
  for (int i = 0; i < 80; ++i) s.active_tunnels.push_back({fill, std::to_string(i), "t"});
  return s;
}

// Starts the writer program on `target` with the two contents; started() once its first write
// is done.
test::Child start_writer(const std::filesystem::path& target, const char* kind,
                         const std::filesystem::path& a, const std::filesystem::path& b) {
  test::Child writer({ZZ_ATOMIC_WRITER, target.string(), kind, a.string(), b.string()});
  if (writer.line() != "r") writer.end(SIGKILL);
  return writer;
}

// On a memory file system where there is one: flushing to a disk would make each write take
// milliseconds, and the kills would nearly all land in the flush.
class KilledWriter : public StateDirTest {
 protected:
  void SetUp() override {
    StateDirTest::SetUp();
    if (std::filesystem::is_directory("/dev/shm")) {
      shm.emplace(std::filesystem::path("/dev/shm"));
      state.dir = state.root = shm->path() / "zodazador";
    }
  }
  std::optional<test::TempDir> shm;
};

TEST_F(KilledWriter, EveryReadFindsTheOldOrTheNewFile) {
  TestKey keys[2] = {make_key(), make_key()};
  BindingPaths p = add_binding(keys[0]);
  const State states[2] = {big_state(keys[0].id, "10.0.0.0/8:1-65535/*#"),
                           big_state(keys[0].id, "192.168.0.0/16:22/tcp#")};
  const Status statuses[2] = {big_status("alice"), big_status("bob")};
  ASSERT_TRUE(write_state(p.dir, states[0]));
  ASSERT_TRUE(write_file(p.dir, "status.json", format_status(statuses[0]), FileKind::Plain));

  // The contents the writer alternates between, as the product's writers produce them.
  struct Target {
    std::filesystem::path path;
    const char* kind;
    std::string contents[2];
  };
  Target targets[3] = {
      {state_path(p.dir), "config", {format_state(states[0]), format_state(states[1])}},
      {status_path(p.dir), "plain", {format_status(statuses[0]), format_status(statuses[1])}},
      {agent_key_path(p.dir),
       "secret",
       {std::string(reinterpret_cast<const char*>(keys[0].seed.data()), 32),
        std::string(reinterpret_cast<const char*>(keys[1].seed.data()), 32)}},
  };
  for (int t = 0; t < 3; ++t) {
    for (int i = 0; i < 2; ++i) {
      put_file(tmp / fmt::format("content-{}-{}", t, i), targets[t].contents[i]);
    }
  }

  std::mt19937 rng(20240611);
  std::uniform_int_distribution<int> delay_us(0, 400);
  int newer[3] = {0, 0, 0};
  for (int round = 0; round < kKills; ++round) {
    SCOPED_TRACE(round);
    int which = round % 3;
    test::Child writer = start_writer(targets[which].path, targets[which].kind,
                                      tmp / fmt::format("content-{}-0", which),
                                      tmp / fmt::format("content-{}-1", which));
    ASSERT_TRUE(writer.started()) << "the writer did not start";
    usleep(static_cast<useconds_t>(delay_us(rng)));
    int status = writer.end(SIGKILL);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer failed";

    if (which == 0) {
      auto s = read_state(p.dir);
      ASSERT_TRUE(s && *s) << (s ? "missing" : s.error().to_string());
      ASSERT_TRUE(**s == states[0] || **s == states[1]);
      newer[0] += **s == states[1];
    } else if (which == 1) {
      auto s = read_status(p.dir);
      ASSERT_TRUE(s && *s) << (s ? "missing" : s.error().to_string());
      ASSERT_TRUE(**s == statuses[0] || **s == statuses[1]);
      newer[1] += **s == statuses[1];
    } else {
      auto k = read_agent_key(p.dir);
      ASSERT_TRUE(k && *k) << (k ? "missing" : k.error().to_string());
      std::string id = (*k)->agent_id();
      ASSERT_TRUE(id == keys[0].id || id == keys[1].id);
      newer[2] += id == keys[1].id;
      EXPECT_EQ(mode_of(agent_key_path(p.dir)), 0640u);
    }
  }
  // Both contents were seen: the kills landed at different points of the writes.
  for (int n : newer) {
    EXPECT_GT(n, 0);
    EXPECT_LT(n, kKills / 3);
  }
}

}  // namespace
}  // namespace zodazador::files
