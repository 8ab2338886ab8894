/*
 * Checks the opener helpers by giving them a Recorder runner that stores each argv instead of
 * starting a process. open_url passes only http and https addresses to xdg-open, with the scheme
 * in any case, and refuses everything else without a run. shell_open makes a relative path
 * absolute under the current directory. run_opener starts real programs and turns a nonzero exit
 * or a missing program into an error.
 */
#include "tray/src/system/shell.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace zodazador::system {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The runner it returns captures this, so the Recorder must outlive every call made with that
// runner.
struct Recorder {
  std::vector<std::vector<std::string>> runs;
  Runner runner() {
    return [this](const std::vector<std::string>& argv) -> Result<void> {
      runs.push_back(argv);
      return {};
    };
  }
};

TEST(OpenUrl, OnlyWebAddressesReachTheOpener) {
  struct Case {
    std::string url;
    bool opened;
  };
  const Case cases[] = {
      {"https://portal.example/desktop?x=1", true},
      {"HTTP://127.0.0.1:8080/", true},
      {"--help", false},
      {"-", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"/usr/bin/xterm", false},
      {"", false},
      {"https:/", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    Recorder r;
    auto done = open_url(c.url, r.runner());
    EXPECT_EQ(done.has_value(), c.opened);
    if (c.opened) {
      EXPECT_THAT(r.runs, ElementsAre(ElementsAre("xdg-open", c.url)));
    } else {
      EXPECT_TRUE(r.runs.empty());
    }
  }
}

TEST(ShellOpen, PathsAreMadeAbsolute) {
  Recorder r;
  ASSERT_TRUE(shell_open("/var/lib/zodazador/Logs", r.runner()));
  // "-rf" comes back as an absolute path, so the argument starts with '/' and not with '-'.
  ASSERT_TRUE(shell_open("-rf", r.runner()));
  ASSERT_EQ(r.runs.size(), 2u);
  EXPECT_THAT(r.runs[0], ElementsAre("xdg-open", "/var/lib/zodazador/Logs"));
  EXPECT_EQ(r.runs[1][1], (std::filesystem::current_path() / "-rf").string());
}

TEST(RunOpener, AFailingOpenerIsAnError) {
  EXPECT_TRUE(run_opener({"true"}));
  auto failed = run_opener({"false"});
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().to_string(), HasSubstr("false ended with exit code 1"));
  // A program that cannot be started at all is an error too.
  EXPECT_FALSE(run_opener({"/nonexistent/xdg-open"}));
}

}  // namespace
}  // namespace zodazador::system
