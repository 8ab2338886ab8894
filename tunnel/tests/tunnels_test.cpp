/*
 * Tests the tunnel table. open_session hands out shared handles, and an entry ends when its last
 * holder lets go. Ended entries stay queued for the JSON text from sessions_text until
 * acknowledge_sessions removes them, or until count_rejected_sessions has rejected them ten times.
 * TableTest builds each table on a ManualClock that starts at 1'700'000'000 and gives sessions the
 * server side of a fake p2p connection pair, so the paths set on that side show up in reports. The
 * cases cover report order and limits, path fields, withdrawal, waiting on withdrawal, and use
 * from several threads at once.
 */
#include "tunnel/src/tunnels.hpp"

#include <gtest/gtest.h>

#include <asio.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <thread>

#include "testing/support/async.hpp"
#include "testing/support/fake_p2p.hpp"
#include "testing/support/streams.hpp"

namespace zodazador::tunnels {
namespace {

using nlohmann::json;
using p2p::PathInfo;
using p2p::PathKind;

asio::ip::udp::endpoint udp(const char* address, uint16_t port) {
  return {asio::ip::make_address(address), port};
}

// The aggregate fields are, in order: kind, remote endpoint, relay URL, round-trip time and
// selected. A direct path leaves the URL empty and a relay path leaves the endpoint empty.
PathInfo direct_path(asio::ip::udp::endpoint remote, std::chrono::nanoseconds rtt) {
  return {PathKind::Direct, remote, {}, rtt, true};
}
PathInfo relay_path(std::string url, std::chrono::nanoseconds rtt) {
  return {PathKind::Relay, {}, std::move(url), rtt, true};
}

struct TableTest : ::testing::Test {
  // Reports show this start value as "since", and as "ended" once the clock has been advanced.
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(1'700'000'000);
  std::shared_ptr<Tunnels> table = new_table(clock);
  p2p::fake::Pair pair = p2p::fake::connection_pair();

  // With with_connection false the session has no connection, so its report shows path "unknown"
  // and nulls for the path fields.
  SessionStart start(std::string sub = "u1", std::optional<uint64_t> cid = 7,
                     bool with_connection = true) {
    SessionStart s;
    s.cid = cid;
    s.node = std::string(64, 'a');
    s.sub = std::move(sub);
    s.target = "192.168.1.20:3389";
    s.proto = "tcp";
    if (with_connection) s.connection = pair.server;
    return s;
  }

  // Opens and ends `n` tunnels whose subject is `sub`.
  void end_tunnels(size_t n, const std::string& sub = "u1") {
    // The returned handle is dropped at once, so each entry ends as soon as it is opened, with no
    // cid and no connection.
    for (size_t i = 0; i < n; ++i) open_session(table, start(sub, std::nullopt, false));
  }

  json reports() const { return json::parse(sessions_text(*table, {}).text); }
};

TEST_F(TableTest, OpensGetEntryIdsInOrderAndDistinctSessionIds) {
  auto first = open_session(table, start("u1"));
  clock->advance(std::chrono::seconds(5));
  // Opened 5 s after the first, so its "since" is 1'700'000'005. Entry ids count up from 0 in the
  // order of opening.
  auto second = open_session(table, start("u2", std::nullopt));
  EXPECT_EQ(first->entry_id(), 0u);
  EXPECT_EQ(second->entry_id(), 1u);

  json r = reports();
  ASSERT_EQ(r.size(), 2u);
  std::string id0 = r[0]["id"], id1 = r[1]["id"];
  // The report id is 16 lowercase hex characters and differs per session; it is not the entry id.
  EXPECT_EQ(id0.size(), 16u);
  EXPECT_EQ(id0.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(id0, id1);
  EXPECT_EQ(r[0]["since"], 1'700'000'000u);

  EXPECT_EQ(active_sessions(*table),
            (std::vector<ActiveSession>{{"u1", "192.168.1.20:3389", std::nullopt, 1'700'000'000},
                                        {"u2", "192.168.1.20:3389", std::nullopt, 1'700'000'005}}));
}

TEST_F(TableTest, LastHolderEndsTheEntryAndItIsReportedUntilAcknowledged) {
  auto handle = open_session(table, start());
  // A copy shares the entry, so dropping one holder leaves the entry open.
  auto shared = handle;  // a second task of the same tunnel
  handle.reset();
  EXPECT_EQ(active_sessions(*table).size(), 1u);
  // The end time is read at the last reset: 30 s after opening, so "ended" is 1'700'000'030.
  clock->advance(std::chrono::seconds(30));
  shared.reset();
  EXPECT_TRUE(active_sessions(*table).empty());

  // The portal is unreachable: every heartbeat carries it again.
  for (int heartbeat = 0; heartbeat < 3; ++heartbeat) {
    auto text = sessions_text(*table, {});
    EXPECT_EQ(text.ended_ids, std::vector<uint64_t>{0});
    EXPECT_EQ(json::parse(text.text)[0]["ended"], 1'700'000'030u);
  }
  acknowledge_sessions(*table, std::vector<uint64_t>{0});
  EXPECT_EQ(sessions_text(*table, {}).text, "[]");
}

TEST_F(TableTest, EndedEntryIsGivenUpAtItsTenthRejection) {
  end_tunnels(2);
  const std::vector<uint64_t> only_first{0};
  // Only id 0 is rejected. The first nine calls give nothing up and the tenth gives up entry 0,
  // leaving entry 1 queued.
  for (int i = 0; i < 9; ++i) EXPECT_EQ(count_rejected_sessions(*table, only_first), 0u);
  EXPECT_EQ(count_rejected_sessions(*table, only_first), 1u);
  EXPECT_EQ(sessions_text(*table, {}).ended_ids, std::vector<uint64_t>{1});
}

TEST_F(TableTest, EndedQueueKeepsTheNewest512) {
  // The queue holds 512 entries, so ending the 513th pushes out entry 0. The tenth round then
  // gives up the 512 that remain.
  end_tunnels(513);
  // Reject every id ten times: what was still queued is given up, entry 0 was dropped before.
  std::vector<uint64_t> all(513);
  for (uint64_t i = 0; i < all.size(); ++i) all[i] = i;
  for (int i = 0; i < 9; ++i) count_rejected_sessions(*table, all);
  EXPECT_EQ(count_rejected_sessions(*table, all), 512u);
}

TEST_F(TableTest, SessionsTextKeepsTheNewest64Reports) {
  struct Case {
    const char* name;
    size_t ended;
    size_t open;
    std::vector<uint64_t> want_ended_ids;
  };
  // Half-open range: from is included and to is left out.
  auto range = [](uint64_t from, uint64_t to) {
    std::vector<uint64_t> v;
    for (uint64_t i = from; i < to; ++i) v.push_back(i);
    return v;
  };
  // Reports are kept newest first, up to 64, and open entries count as newest. Seventy ended
  // entries keep ids 6 to 69. Sixty ended plus ten open keep the ten open entries and ended ids 6
  // to 59. Seventy open entries name no ended ids.
  const Case cases[] = {
      {"empty", 0, 0, {}},
      {"64 ended", 64, 0, range(0, 64)},
      {"70 ended", 70, 0, range(6, 70)},
      {"60 ended, 10 open", 60, 10, range(6, 60)},
      {"70 open", 0, 70, {}},
  };
  for (const Case& c : cases) {
    // Each case gets a fresh table, so entry ids start at 0 again; the clock is shared between
    // cases.
    table = new_table(clock);
    end_tunnels(c.ended);
    std::vector<std::shared_ptr<TunnelHandle>> held;
    for (size_t i = 0; i < c.open; ++i) held.push_back(open_session(table, start()));

    auto text = sessions_text(*table, {});
    EXPECT_EQ(text.ended_ids, c.want_ended_ids) << c.name;
    json r = json::parse(text.text);
    EXPECT_EQ(r.size(), std::min<size_t>(c.ended + c.open, 64)) << c.name;
    if (c.open > 0) {
      // Open entries come after ended ones, so the last report has "ended" null.
      EXPECT_EQ(r.back()["ended"], nullptr) << c.name;
    }
    EXPECT_EQ(text.text.find(' '), std::string::npos) << c.name << ": not compact";
  }
}

TEST_F(TableTest, SessionsTextDropsTheOldestUntilItFits32768Bytes) {
  // Reports of one size: sub of 600 bytes makes 64 of them far longer than the limit.
  const std::string big(600, 's');
  end_tunnels(40, big);
  std::vector<std::shared_ptr<TunnelHandle>> held;
  // The 24 open entries are newer than the 40 ended ones, so all of them are kept.
  for (int i = 0; i < 24; ++i) held.push_back(open_session(table, start(big, std::nullopt, false)));

  auto text = sessions_text(*table, {});
  json r = json::parse(text.text);
  const size_t one = r[0].dump().size();
  // A text of n reports is 2 + n*one + (n - 1) = n*(one + 1) + 1 bytes, so n fits while n <=
  // (kReportBytes - 1) / (one + 1). For example, one = 700 gives 32767 / 701 = 46.
  const size_t fit = (kReportBytes - 1) / (one + 1);  // "[" + n reports + n-1 commas + "]"
  ASSERT_LT(fit, 64u);
  ASSERT_GT(fit, 24u);
  EXPECT_EQ(r.size(), fit);
  EXPECT_LE(text.text.size(), kReportBytes);
  EXPECT_GT(text.text.size() + one + 1, kReportBytes) << "dropped more than needed";
  // Only ended entries still in the text are named; the newest were kept.
  EXPECT_EQ(text.ended_ids.size(), fit - 24);
  EXPECT_EQ(text.ended_ids.back(), 39u);
  EXPECT_EQ(text.ended_ids.front(), 40 - (fit - 24));
}

// The limit is inclusive: a text of exactly 32768 bytes goes whole; one byte more drops the
// oldest report.
TEST_F(TableTest, SessionsTextOfExactly32768BytesIsKeptWhole) {
  end_tunnels(2, "s");
  // This is the text length when both subjects are the single character "s".
  const size_t two_short = sessions_text(*table, {}).text.size();
  struct Case {
    size_t size;
    std::vector<uint64_t> kept;
  };
  for (const Case& c : {Case{kReportBytes, {0, 1}}, Case{kReportBytes + 1, {1}}}) {
    SCOPED_TRACE(c.size);
    table = new_table(clock);
    end_tunnels(1, "s");
    // The subject is c.size - two_short bytes longer than "s", so the whole text is exactly c.size
    // bytes. At kReportBytes both entries stay; one byte more drops entry 0.
    end_tunnels(1, std::string(1 + c.size - two_short, 's'));  // the text would be c.size long
    auto text = sessions_text(*table, {});
    EXPECT_EQ(text.ended_ids, c.kept);
    if (c.kept.size() == 2) {
      EXPECT_EQ(text.text.size(), kReportBytes);
    }
  }
}

TEST_F(TableTest, ReportLongerThanTheLimitLeavesAnEmptyArray) {
  // A single report longer than the limit cannot fit even alone, so nothing is written and no
  // ended id is named.
  end_tunnels(1, std::string(kReportBytes, 's'));
  auto text = sessions_text(*table, {});
  EXPECT_EQ(text.text, "[]");
  EXPECT_TRUE(text.ended_ids.empty());
}

TEST_F(TableTest, OpenEntryReportsItsLivePathAndAnEndedOneThePathItEndedOn) {
  // Round-trip times are cut down to whole milliseconds: 12'999 µs is reported as 12.
  pair.server->set_paths(
      {direct_path(udp("203.0.113.9", 41641), std::chrono::microseconds(12'999))});
  auto handle = open_session(table, start());
  handle->tx()->fetch_add(100);
  handle->rx()->fetch_add(7);

  // Keys come in a fixed order. "tgt" is the target, a slash and the protocol, and "cid" comes
  // last.
  EXPECT_EQ(
      sessions_text(*table, {}).text,
      "[{\"id\":\"" + std::string(reports()[0]["id"]) + "\",\"node\":\"" + std::string(64, 'a') +
          "\",\"sub\":\"u1\",\"tgt\":\"192.168.1.20:3389/tcp\",\"since\":1700000000,"
          "\"ended\":null,\"path\":\"direct\",\"relay\":null,\"remote\":\"203.0.113.9:41641\","
          "\"rtt_ms\":12,\"tx\":100,\"rx\":7,\"cid\":7}]");

  // The path changes while it is open, then the tunnel ends on the relay.
  pair.server->set_paths({relay_path("https://relay.example/", std::chrono::milliseconds(80))});
  // While the entry is open, its report follows the connection's current path.
  EXPECT_EQ(reports()[0]["path"], "relay");
  clock->advance(std::chrono::seconds(3));
  handle.reset();
  // This path change comes after the end, so the ended report keeps the relay path with 80 ms and
  // the tx counted before the end.
  pair.server->set_paths({direct_path(udp("203.0.113.9", 41641), std::chrono::milliseconds(5))});
  json ended = reports()[0];
  EXPECT_EQ(ended["ended"], 1'700'000'003u);
  EXPECT_EQ(ended["path"], "relay");
  EXPECT_EQ(ended["rtt_ms"], 80);
  EXPECT_EQ(ended["tx"], 100);
}

TEST_F(TableTest, ReportPaths) {
  using namespace std::chrono_literals;
  // Reported relay URLs come from this list. A path's URL matches an entry regardless of case and
  // trailing slashes, and the list's spelling is what gets reported. A URL that is not in the list
  // reports relay null.
  const std::vector<std::string> relays{"https://eu.relay.example", "https://Relay.Example//"};
  struct Case {
    const char* name;
    std::vector<PathInfo> paths;
    json want;  // path, relay, remote, rtt_ms
  };
  // A path that is not selected counts as no path, so the report shows "unknown" with all nulls.
  PathInfo unselected = direct_path(udp("203.0.113.9", 1), 1ms);
  unselected.selected = false;
  const Case cases[] = {
      {"relay in the list, other case and slashes",
       {relay_path("https://relay.example", 2ms)},
       {"relay", "https://Relay.Example//", nullptr, 2}},
      {"relay not in the list",
       {relay_path("https://other.example/", 2ms)},
       {"relay", nullptr, nullptr, 2}},
      {"direct IPv6",
       {direct_path(udp("2001:db8::1", 443), 1'999'999ns)},
       {"direct", nullptr, "[2001:db8::1]:443", 1}},
      {"no path selected", {unselected}, {"unknown", nullptr, nullptr, nullptr}},
      {"no paths", {}, {"unknown", nullptr, nullptr, nullptr}},
  };
  for (const Case& c : cases) {
    pair.server->set_paths(c.paths);
    // Each case opens a new entry, and .back() picks it as the newest report. The handle ends with
    // the loop iteration.
    auto handle = open_session(table, start());
    json r = json::parse(sessions_text(*table, relays).text).back();
    EXPECT_EQ((json{r["path"], r["relay"], r["remote"], r["rtt_ms"]}), c.want) << c.name;
  }
}

TEST_F(TableTest, ReportWithoutCidLeavesTheKeyOutAndWritesNullsForTheRest) {
  auto handle = open_session(table, start("u1", std::nullopt, false));
  auto r = reports()[0];
  // ordered_json keeps the key order of the text. Without a cid, the "cid" key is left out instead
  // of written as null.
  auto ordered = nlohmann::ordered_json::parse(sessions_text(*table, {}).text);
  std::vector<std::string> keys;
  for (auto& [k, v] : ordered[0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "node", "sub", "tgt", "since", "ended", "path",
                                            "relay", "remote", "rtt_ms", "tx", "rx"}));
  EXPECT_EQ(r["path"], "unknown");
  EXPECT_EQ(r["rtt_ms"], nullptr);
}

TEST_F(TableTest, WithdrawFlagsMatchingOpenEntriesOnce) {
  auto u1_cid7 = open_session(table, start("u1", 7));
  auto u1_cid8 = open_session(table, start("u1", 8));
  auto u1_none = open_session(table, start("u1", std::nullopt));
  auto u10 = open_session(table, start("u10", 7));
  auto ended = open_session(table, start("u1", 7));
  // The flag is taken before the reset, so it can be checked after the entry has ended.
  auto ended_flag = ended->withdrawn();
  ended.reset();

  const std::vector<WithdrawnGrant> by_cid{{"u1", 7}};
  // A grant with a cid matches only that subject and that cid. The return value counts entries
  // flagged by this call.
  EXPECT_EQ(withdraw(*table, by_cid), 1u);
  EXPECT_TRUE(u1_cid7->withdrawn()->is_set());
  EXPECT_FALSE(u1_cid8->withdrawn()->is_set());
  EXPECT_FALSE(u1_none->withdrawn()->is_set());
  EXPECT_FALSE(ended_flag->is_set()) << "ended entries are not looked at";

  const std::vector<WithdrawnGrant> all_of_u1{{"u1", std::nullopt}, {"U1", std::nullopt}};
  // A cid of nullopt matches every cid and no cid. "U1" matches nothing. u1_cid7 is already
  // flagged and is not counted again, so the count is 2; repeating the call counts 0.
  EXPECT_EQ(withdraw(*table, all_of_u1), 2u);
  EXPECT_TRUE(u1_cid8->withdrawn()->is_set());
  EXPECT_TRUE(u1_none->withdrawn()->is_set());
  EXPECT_FALSE(u10->withdrawn()->is_set()) << "subjects match byte for byte";
  EXPECT_EQ(withdraw(*table, all_of_u1), 0u);
}

TEST_F(TableTest, WaitAccessWithdrawnWakesOnWithdrawalAndHonoursCancellation) {
  using namespace asio::experimental::awaitable_operators;
  asio::io_context io;
  auto handle = open_session(table, start());
  test::run(io, [&]() -> asio::awaitable<void> {
    // Nothing withdrawn: a short timer wins and the wait leaves cancelled.
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
    // Races the 1 ms timer against the wait. Index 0 means the timer won and the wait was
    // cancelled.
    auto first = co_await (timer.async_wait(asio::use_awaitable) ||
                           wait_access_withdrawn(handle->withdrawn()));
    EXPECT_EQ(first.index(), 0u);

    // Withdrawn while waiting.
    asio::post(co_await asio::this_coro::executor, [&] {
      withdraw(*table, std::vector<WithdrawnGrant>{{"u1", std::nullopt}});
    });
    auto woke = co_await wait_access_withdrawn(handle->withdrawn());
    EXPECT_TRUE(woke.has_value());
    // Already set: at once.
    EXPECT_TRUE((co_await wait_access_withdrawn(handle->withdrawn())).has_value());
  }());
}

// Stream tasks open, count and end entries on several threads while the supervisor reads and
// withdraws: every byte counted is reported and every entry ends up ended exactly once.
TEST_F(TableTest, ConcurrentStreamsAndSupervisor) {
  // 400 entries in all, each counting 10 tx bytes one at a time and 3 rx bytes.
  constexpr int kThreads = 4, kPerThread = 100;
  std::atomic<bool> stop{false};
  std::thread supervisor([&] {
    const std::vector<WithdrawnGrant> grants{{"u1", std::nullopt}};
    while (!stop) {
      auto text = sessions_text(*table, {});
      withdraw(*table, grants);
      active_sessions(*table);
    }
  });
  std::vector<std::thread> streams;
  for (int t = 0; t < kThreads; ++t) {
    streams.emplace_back([&] {
      for (int i = 0; i < kPerThread; ++i) {
        // Subject u1 lets the supervisor's grant flag these entries while they are open. Each
        // handle ends at the end of its iteration.
        auto handle = open_session(table, start("u1", i));
        for (int b = 0; b < 10; ++b) handle->tx()->fetch_add(1);
        handle->rx()->fetch_add(3);
      }
    });
  }
  for (auto& s : streams) s.join();
  stop = true;
  supervisor.join();

  EXPECT_TRUE(active_sessions(*table).empty());
  uint64_t tx = 0;
  size_t seen = 0;
  // Each text names at most 64 ended ids, so the loop acknowledges batch after batch until none
  // are left. The total tx must then be 400 * 10 = 4000.
  while (true) {
    auto text = sessions_text(*table, {});
    if (text.ended_ids.empty()) break;
    for (auto& r : json::parse(text.text)) tx += r["tx"].get<uint64_t>();
    seen += text.ended_ids.size();
    acknowledge_sessions(*table, text.ended_ids);
  }
  EXPECT_EQ(seen, size_t{kThreads * kPerThread});
  EXPECT_EQ(tx, uint64_t{kThreads * kPerThread * 10});
}

}  // namespace
}  // namespace zodazador::tunnels
