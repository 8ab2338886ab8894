#pragma once
// A state directory in a temporary folder, with entries given to this process's own account so
// that the tests run without root; tests that need a foreign owner give files to `nobody` and
// are skipped unless they run as root.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "agent/src/files/files.hpp"
#include "base/src/codec.hpp"
#include "base/src/crypto.hpp"
#include "base/src/log.hpp"
#include "platform/src/fs/accounts.hpp"
#include "testing/support/capture_sink.hpp"
#include "testing/support/temp_dir.hpp"

namespace zodazador::files {

inline constexpr uint32_t kNobody = 65534;

inline uint32_t mode_of(const std::filesystem::path& p) {
  struct stat st{};
  if (lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

inline uint32_t owner_of(const std::filesystem::path& p) {
  struct stat st{};
  lstat(p.c_str(), &st);
  return st.st_uid;
}

// A fresh seed and the agent id it gives.
struct TestKey {
  Seed seed;
  std::string id;
};
inline TestKey make_key() {
  Seed seed = *crypto::generate_seed();
  std::string id = hex::encode(*crypto::public_key(seed));
  return {std::move(seed), std::move(id)};
}

// A fresh agent key, as enrolment makes one.
inline AgentKey make_agent_key() {
  Seed seed = *crypto::generate_seed();
  auto pub = *crypto::public_key(seed);
  return {std::move(seed), pub};
}

inline State make_state(std::string id, uint64_t database = 7) {
  State s;
  s.agent_id = std::move(id);
  s.database_id = database;
  s.name = "office-pc";
  s.mode = BindingMode::Self;
  s.portal_url = "https://portal.example";
  return s;
}

class StateDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::fs::set_accounts_for_testing(
        platform::fs::Accounts{geteuid(), getegid(), {geteuid()}});
    state.dir = state.root = tmp / "zodazador";
  }
  void TearDown() override { platform::fs::set_accounts_for_testing(std::nullopt); }

  // A binding folder with its key and state written as enrolment writes them.
  BindingPaths add_binding(const TestKey& key, uint64_t database = 7) {
    BindingPaths p = *binding_paths(state, key.id);
    EXPECT_TRUE(ensure_binding_dir(state, p.dir));
    EXPECT_TRUE(write_atomic(agent_key_path(p.dir), key.seed.span(), FileKind::Secret));
    EXPECT_TRUE(write_state(p.dir, make_state(key.id, database)));
    return p;
  }

  static bool root() { return geteuid() == 0; }

  test::TempDir tmp;
  BindingPaths state;
  std::shared_ptr<log::CaptureSink> logs = std::make_shared<log::CaptureSink>();
  log::ScopedSink scoped{logs};
};

}  // namespace zodazador::files
