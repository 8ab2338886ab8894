// `status` against state directories as the agent leaves them.

#include <gmock/gmock.h>

#include "agent/src/main/link_texts.hpp"
#include "agent/tests/main_fixture.hpp"

namespace zodazador::main {
namespace {

using ::testing::HasSubstr;

constexpr const char* kA = "aaaa000000000000000000000000000000000000000000000000000000000001";
constexpr const char* kB = "bbbb000000000000000000000000000000000000000000000000000000000002";

std::string overall(const std::string& tunnels = "[]", const std::string& extra = "") {
  return R"({
  "state": "connected",
  "agent_id": ")" +
         std::string(kA) + R"(",
  "name": "office",
  "mode": "self",
  "portal": "",
  "last_heartbeat": "2026-01-31T23:59:59Z",
  "version": "1.2.3",
  "active_tunnels": )" +
         tunnels + R"(,
  "database_id": 7,
  "database_label": "Sales",
  "relay": "https://relay.example"
  )" + extra +
         "}";
}

class Status : public CommandTest {
 protected:
  void put(const std::filesystem::path& folder, const std::string& text) {
    std::filesystem::create_directories(folder);
    test::put_file(folder / "status.json", text);
  }
  std::filesystem::path link(const char* id) { return state.dir / "links" / id; }
  std::string hint() { return *not_linked_hint(0) + "\n"; }
};

TEST_F(Status, FreshComputer) {
  EXPECT_EQ(run({"status"}), 0);
  EXPECT_EQ(out.str(),
            "State: not-enrolled (no status file yet; the service has not run)\n" + hint());
  out.str("");
  EXPECT_EQ(run({"status", "--json"}), 0);
  EXPECT_EQ(out.str(), "{\"state\":\"not-enrolled\"}\n");
  EXPECT_EQ(err.str(), "");
}

TEST_F(Status, OverallWithoutLinksShowsTheHintAfterTheState) {
  put(state.dir, overall());
  EXPECT_EQ(run({"status"}), 0);
  EXPECT_EQ(out.str(), "State:          connected\n" + hint() +
                           "Name:           office\n"
                           "Mode:           self\n"
                           "Agent id:       " +
                           kA +
                           "\n"
                           "Portal:         " +
                           std::string(portal::kDefaultPortalUrl) +
                           "\n"
                           "Last heartbeat: 2026-01-31T23:59:59Z\n"
                           "Version:        1.2.3\n"
                           "Active tunnels: 0\n");
}

TEST_F(Status, LinksAndTunnelsAsText) {
  put(state.dir,
      overall(R"([{"user": "ann", "target": "127.0.0.1:3389", "since": "2026-01-31T10:00:00Z"},
      {"user": "bob", "target": "127.0.0.1:80", "since": "2026-01-31T11:00:00Z"},
      {"user": "cy", "target": "10.0.0.5:22", "since": "2026-01-31T12:00:00Z"}])",
              R"(, "problem": "not_in_database")"));
  put(link(kA), R"({"state": "connected", "agent_id": ")" + std::string(kA) +
                    R"(", "name": "office", "mode": "gateway", "portal": "https://p.example",
                     "last_heartbeat": "2026-01-31T23:59:59Z", "version": "1.2.3",
                     "active_tunnels": [{"user": "ann", "target": "t", "since": "s"}],
                     "database_id": 7, "relay": "https://relay.example",
                     "problem": "allow_unreadable"})");
  // A malformed link status is left out; a link status without name and database still shows.
  put(link(kB), "{ not json");
  put(state.dir / "links" / (std::string(63, 'c') + "d"),
      R"({"state": "offline", "portal": "", "version": "1.2.3", "active_tunnels": []})");
  EXPECT_EQ(run({"status"}), 0);
  EXPECT_EQ(out.str(), std::string("State:          connected\n"
                                   "Name:           office\n"
                                   "Mode:           self\n"
                                   "Agent id:       ") +
                           kA +
                           "\n"
                           "Portal:         " +
                           std::string(portal::kDefaultPortalUrl) +
                           "\n"
                           "Last heartbeat: 2026-01-31T23:59:59Z\n"
                           "Version:        1.2.3\n"
                           "Problem:        not_in_database\n"
                           "Active tunnels: 3\n"
                           "  ann -> 127.0.0.1:3389 since 2026-01-31T10:00:00Z\n"
                           "  bob -> 127.0.0.1:80 since 2026-01-31T11:00:00Z\n"
                           "  cy -> 10.0.0.5:22 since 2026-01-31T12:00:00Z\n"
                           "\n"
                           "Link:           office (database 7)\n"
                           "  State:        connected\n"
                           "  Mode:         gateway\n"
                           "  Agent id:     " +
                           kA +
                           "\n"
                           "  Relay:        https://relay.example\n"
                           "  Heartbeat:    2026-01-31T23:59:59Z\n"
                           "  Problem:      allow_unreadable\n"
                           "  Connections:  1\n"
                           "\n"
                           "Link:           ? (database ?)\n"
                           "  State:        offline\n"
                           "  Mode:         ?\n"
                           "  Agent id:     ?\n"
                           "  Relay:        none connected\n"
                           "  Heartbeat:    never\n"
                           "  Connections:  0\n");
  EXPECT_EQ(err.str(), "");
}

TEST_F(Status, JsonHoldsEveryKeyAndTheLinks) {
  put(state.dir, overall());
  put(link(kB), R"({"state": "connecting", "portal": "", "version": "1.2.3",
                    "active_tunnels": []})");
  EXPECT_EQ(run({"status", "--json"}), 0);
  EXPECT_EQ(out.str(), std::string(R"({
  "active_tunnels": [],
  "agent_id": ")") + kA + R"(",
  "database_id": 7,
  "database_label": "Sales",
  "last_heartbeat": "2026-01-31T23:59:59Z",
  "links": [
    {
      "active_tunnels": [],
      "agent_id": null,
      "database_id": null,
      "database_label": null,
      "last_heartbeat": null,
      "mode": null,
      "name": null,
      "portal": "",
      "problem": null,
      "relay": null,
      "state": "connecting",
      "version": "1.2.3"
    }
  ],
  "mode": "self",
  "name": "office",
  "portal": "",
  "problem": null,
  "relay": "https://relay.example",
  "state": "connected",
  "version": "1.2.3"
}
)");
}

TEST_F(Status, MalformedOverallStatusFailsWithOneLine) {
  put(state.dir, R"({"state": "connected", "state": "offline"})");
  EXPECT_EQ(run({"status"}), 1);
  EXPECT_EQ(out.str(), "");
  EXPECT_THAT(err.str(), ::testing::StartsWith("error: status.json is malformed: "));
  std::string text = err.str();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
}

TEST_F(Status, UnreadableOverallStatusFails) {
  std::filesystem::create_directories(state.dir / "status.json");
  EXPECT_EQ(run({"status", "--json"}), 1);
  EXPECT_THAT(err.str(), HasSubstr("error: read status.json: "));
}

}  // namespace
}  // namespace zodazador::main
