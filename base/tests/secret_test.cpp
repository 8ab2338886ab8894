#include "base/src/secret.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <new>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <type_traits>
#include <vector>

#include "testing/support/release_probe.hpp"

namespace zodazador {
namespace {

// What the allocator got back: the size and whether every byte was zero.
using test::record_release;
std::vector<test::Release>& releases = test::released();

class SecretTest : public testing::Test {
 protected:
  void SetUp() override {
    releases.clear();
    detail::set_release_probe_for_testing(&record_release);
  }
  void TearDown() override { detail::set_release_probe_for_testing(nullptr); }
};

template <class T>
concept Streamable = requires(std::ostream& os, const T& v) {
  os << v;
};

// A secret must never reach a log line or a message by accident.
static_assert(!std::is_convertible_v<WipedText, std::string>);
static_assert(!std::is_convertible_v<WipedText, std::string_view>);
static_assert(!Streamable<WipedText>);
static_assert(!Streamable<Seed>);
static_assert(!Streamable<SecretBuffer>);
static_assert(!std::is_copy_constructible_v<WipedText>);
static_assert(!std::is_copy_constructible_v<Seed>);
static_assert(!std::is_copy_constructible_v<SecretBuffer>);

TEST_F(SecretTest, WipedTextIsZeroedBeforeRelease) {
  {
    WipedText text("correct horse battery staple");
    EXPECT_EQ(text.view(), "correct horse battery staple");
    EXPECT_EQ(text.size(), 28u);
  }
  ASSERT_EQ(releases.size(), 1u);
  EXPECT_EQ(releases[0].size, 28u);
  EXPECT_TRUE(releases[0].zeroed);
}

TEST_F(SecretTest, WipedTextMoveHandsOverAndAssignmentWipesTheOld) {
  {
    WipedText a("first secret");
    WipedText b(std::move(a));
    EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move): the moved-from state is the point
    EXPECT_EQ(a.view(), "");
    EXPECT_EQ(b.view(), "first secret");
    EXPECT_TRUE(releases.empty());  // moving frees nothing

    WipedText c("second, longer secret");
    c = std::move(b);  // c's old buffer goes back wiped
    ASSERT_EQ(releases.size(), 1u);
    EXPECT_EQ(releases[0].size, 21u);
    EXPECT_TRUE(releases[0].zeroed);
    EXPECT_EQ(c.view(), "first secret");
    EXPECT_TRUE(b.empty());  // NOLINT(bugprone-use-after-move)
  }
  ASSERT_EQ(releases.size(), 2u);
  EXPECT_EQ(releases[1].size, 12u);
  EXPECT_TRUE(releases[1].zeroed);
}

TEST_F(SecretTest, WipedTextWipesTheStringItTakes) {
  std::string source(64, 'p');
  source.resize(10);  // leaves 54 old bytes beyond the end
  const char* buffer = source.data();
  const size_t capacity = source.capacity();

  WipedText text(std::move(source));
  EXPECT_EQ(text.view(), std::string(10, 'p'));
  EXPECT_TRUE(source.empty());       // NOLINT(bugprone-use-after-move)
  ASSERT_EQ(source.data(), buffer);  // same allocation, so its old contents can be inspected
  EXPECT_TRUE(std::all_of(buffer, buffer + capacity, [](char c) { return c == 0; }));
}

TEST_F(SecretTest, EmptyWipedTextOwnsNothing) {
  {
    WipedText text(std::string_view{});
    EXPECT_TRUE(text.empty());
  }
  EXPECT_TRUE(releases.empty());
}

TEST_F(SecretTest, SecretBytesZeroedOnDestructionAndMove) {
  std::array<uint8_t, 32> raw;
  raw.fill(0xA5);

  alignas(Seed) unsigned char storage[sizeof(Seed)];
  Seed* seed = new (storage) Seed(raw);
  EXPECT_EQ(seed->span()[31], 0xA5);

  Seed moved(std::move(*seed));
  EXPECT_TRUE(std::all_of(seed->data(), seed->data() + 32, [](uint8_t b) { return b == 0; }));
  EXPECT_EQ(moved.span()[0], 0xA5);

  *seed = moved.clone();
  seed->~Seed();
  EXPECT_TRUE(
      std::all_of(storage, storage + sizeof(storage), [](unsigned char b) { return b == 0; }));
}

TEST_F(SecretTest, SecretBytesFromChecksLength) {
  const std::vector<uint8_t> short_key(31, 1);
  auto r = Seed::from(short_key);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "expected 32 secret bytes, got 31");

  const std::vector<uint8_t> key(32, 7);
  auto ok = Seed::from(key);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->span()[5], 7);
}

TEST_F(SecretTest, SecretBufferZeroedBeforeRelease) {
  const std::vector<uint8_t> bytes = {1, 2, 3, 4, 5};
  {
    SecretBuffer a(bytes);
    SecretBuffer b = a.clone();
    SecretBuffer c(std::move(a));
    EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(std::vector<uint8_t>(c.span().begin(), c.span().end()), bytes);
    SecretBuffer zeros(3);
    EXPECT_EQ(zeros.span()[2], 0);
  }
  ASSERT_EQ(releases.size(), 3u);
  for (const auto& r : releases) EXPECT_TRUE(r.zeroed);
}

TEST(WipeStringsTest, EveryStringValueIsZeroedKeysAreKept) {
  nlohmann::json j = {{"password", "hunter2"}, {"list", {"a", 1, {{"token", "t0k"}}}}};
  wipe_strings(j);
  EXPECT_EQ(j["password"].get<std::string>(), std::string(7, '\0'));
  EXPECT_EQ(j["list"][0].get<std::string>(), std::string(1, '\0'));
  EXPECT_EQ(j["list"][1], 1);
  EXPECT_EQ(j["list"][2]["token"].get<std::string>(), std::string(3, '\0'));
}

TEST(WipeOnExitTest, ZeroesTheWholeTextAndEveryStringOfTheDocument) {
  std::string line = "{\"password\":\"hunter2\"}";
  line.reserve(64);
  const size_t capacity = line.capacity();
  nlohmann::json doc = {{"password", "hunter2"}};
  {
    WipeOnExit wipe_line{line};
    WipeOnExit wipe_doc{doc};
  }
  EXPECT_EQ(std::count(line.data(), line.data() + capacity, '\0'), static_cast<long>(capacity));
  EXPECT_EQ(doc["password"].get<std::string>(), std::string(7, '\0'));
}

TEST(IsAgentId, Table) {
  const std::string good(64, 'a');
  struct Case {
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {good, true},
      {"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef", true},
      {std::string(63, 'a'), false},
      {std::string(65, 'a'), false},
      {"", false},
      {"0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef", false},
      {std::string(63, 'a') + "g", false},
      {std::string(63, 'a') + "/", false},
      {std::string(63, 'a') + std::string(1, '\0'), false},
  };
  for (const auto& c : cases) EXPECT_EQ(files::is_agent_id(c.text), c.ok) << c.text;
}

}  // namespace
}  // namespace zodazador
