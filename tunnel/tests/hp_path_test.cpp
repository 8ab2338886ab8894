/*
 * Tests check_hp_path, which watches a connection's path list during a grace period and reports
 * Direct or StillRelayed. Each table case gets a fresh io_context, virtual clock and fake
 * connection pair. The check is started on the server side. The test then advances time in 100ms
 * steps and, for some cases, switches the paths to a selected direct one partway through. It
 * records the elapsed virtual time at which the result appeared.
 */
#include "tunnel/src/agent/hp_path.hpp"

#include <gtest/gtest.h>

#include <asio.hpp>

#include "testing/support/async.hpp"
#include "testing/support/fake_p2p.hpp"
#include "testing/support/virtual_time.hpp"

namespace zodazador::agent {
namespace {

using namespace std::chrono_literals;

// Sets only kind and selected; every other PathInfo field keeps its default.
p2p::PathInfo path(p2p::PathKind kind, bool selected) {
  p2p::PathInfo p;
  p.kind = kind;
  p.selected = selected;
  return p;
}

TEST(HpPath, DirectNowOrWithinTheGrace) {
  struct Case {
    const char* what;
    std::vector<p2p::PathInfo> before;
    std::optional<std::chrono::milliseconds> direct_at;  // when the path turns direct
    HpPath expected;
    // Elapsed virtual time after the step that produced the result. In "turns direct in time" the
    // paths change at 2900ms, yet the expected decision is still at 3000ms, the end of the grace.
    std::chrono::milliseconds decided_at;
  } cases[] = {
      {"direct", {path(p2p::PathKind::Direct, true)}, {}, HpPath::Direct, 0ms},
      {"relay stays", {path(p2p::PathKind::Relay, true)}, {}, HpPath::StillRelayed, 3000ms},
      {"nothing selected",
       {path(p2p::PathKind::Direct, false), path(p2p::PathKind::Relay, false)},
       {},
       HpPath::StillRelayed,
       3000ms},
      {"a direct path beside the selected relay",
       {path(p2p::PathKind::Direct, false), path(p2p::PathKind::Relay, true)},
       {},
       HpPath::StillRelayed,
       3000ms},
      {"turns direct in time", {path(p2p::PathKind::Relay, true)}, 2900ms, HpPath::Direct, 3000ms},
      {"turns direct too late",
       {path(p2p::PathKind::Relay, true)},
       3100ms,
       HpPath::StillRelayed,
       3000ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    asio::io_context io;
    auto vt = std::make_shared<async::VirtualTime>();
    auto pair = p2p::fake::connection_pair();
    pair.server->set_paths(c.before);
    auto start = vt->monotonic_now();
    auto out = zodazador::test::start(io.get_executor(), check_hp_path(*pair.server, 3s, *vt, *vt));
    // Lets the check run before any time passes. A path that is already direct finishes here, so
    // the loop never runs and decided stays zero.
    async::run_until_idle(io);
    std::chrono::steady_clock::duration decided{};
    // Forty 100ms steps reach 4s, past the 3s grace, so a check that never ends fails the ASSERT
    // below instead of hanging the test.
    for (int i = 0; i < 40 && !out->done; ++i) {
      // The switch comes before the advance. With direct_at 2900ms the paths change after 29 steps
      // and the next step reaches 3000ms. With 3100ms the check has already decided at 3000ms.
      if (c.direct_at && vt->monotonic_now() - start >= *c.direct_at)
        pair.server->set_paths({path(p2p::PathKind::Direct, true)});
      vt->advance(100ms, io);
      decided = vt->monotonic_now() - start;
    }
    ASSERT_TRUE(out->done);
    EXPECT_EQ(*out->value, c.expected);
    EXPECT_EQ(decided, c.decided_at);
  }
}

}  // namespace
}  // namespace zodazador::agent
