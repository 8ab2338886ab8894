// The open frame and the answer over a stream of the in-memory connection pair.
#include <gtest/gtest.h>

#include <asio.hpp>
#include <functional>

#include "testing/support/async.hpp"
#include "testing/support/fake_p2p.hpp"
#include "testing/support/streams.hpp"
#include "tunnel/src/proto.hpp"

namespace zodazador::proto {
namespace {

using test::bytes;
using test::read_all;
using test::run;

std::string frame(std::string_view body, std::optional<uint32_t> length = {}) {
  auto prefix = length_prefix(length.value_or(uint32_t(body.size())));
  return std::string(prefix.begin(), prefix.end()) + std::string(body);
}

std::string open_body_of_size(size_t size) {
  std::string head = R"({"pass":")";
  std::string tail = R"("})";
  return head + std::string(size - head.size() - tail.size(), 'p') + tail;
}

struct Streams {
  p2p::BiStream device;
  p2p::BiStream agent;
};

// Opens a stream from the device, writes `sent` on it and accepts it on the agent's side.
asio::awaitable<std::optional<Streams>> open_stream(p2p::Connection& device_side,
                                                    p2p::Connection& agent_side,
                                                    std::string_view sent) {
  auto device = co_await device_side.open_bi();
  // A false write result counts as failure just like a stream that did not open, so callers check
  // a single optional.
  if (!device || !co_await device->send->write(bytes(sent))) co_return std::nullopt;
  auto agent = co_await agent_side.accept_bi();
  if (!agent) co_return std::nullopt;
  co_return Streams{std::move(*device), std::move(*agent)};
}

// Runs `body` on a stream over a fresh connection pair on which the device has sent `sent`.
void with_stream(std::string_view sent,
                 std::function<asio::awaitable<void>(p2p::BiStream&, p2p::BiStream&)> body) {
  // Each call gets its own io_context and connection pair, so no bytes or streams carry over from
  // one case to the next.
  asio::io_context io;
  auto [client, server] = p2p::fake::connection_pair();
  run(io, [&]() -> asio::awaitable<void> {
    auto streams = co_await open_stream(*client, *server, sent);
    // The body only runs with both halves in hand; the device's send half is still open, so the
    // body chooses whether to write more or finish it.
    CO_ASSERT(streams);
    co_await body(streams->device, streams->agent);
  }());
}

// One row of the ReadOpen table; chunk also sets how much of sent goes out in the first write,
// which happens before the agent accepts the stream.
struct StreamCase {
  const char* name;
  std::string sent;    // what the device writes
  bool finish;         // whether it then finishes its half
  size_t chunk;        // write size
  std::string result;  // "pass:<length>" when decoded, else the error text
};

class ReadOpen : public ::testing::TestWithParam<StreamCase> {};

TEST_P(ReadOpen, FromTheStream) {
  const auto& c = GetParam();
  std::string_view first = std::string_view(c.sent).substr(0, c.chunk);
  with_stream(first, [&](p2p::BiStream& device, p2p::BiStream& agent) -> asio::awaitable<void> {
    // Sends the rest in chunk-sized writes, the last one shorter: for largest_in_small_writes the
    // 16388 frame bytes go out as the first 100, then 163 writes ending with 88 bytes.
    for (size_t at = first.size(); at < c.sent.size(); at += c.chunk) {
      CO_ASSERT(co_await device.send->write(
          bytes(c.sent).subspan(at, std::min(c.chunk, c.sent.size() - at))));
    }
    // Unfinished rows check that read_open stops at the frame's end, or on the prefix alone for
    // too_large; a reader that waited for the end of the stream would never return here.
    if (c.finish) CO_ASSERT(device.send->finish());
    auto open = co_await read_open(*agent.recv);
    // Folds success and failure into one string so each row is checked by a single comparison.
    std::string got = open ? "pass:" + std::to_string(open->pass.size()) : open.error().to_string();
    EXPECT_EQ(got, c.result);
  });
}

// Test names come from each row's name. two_prefix_bytes sends 2 of the 4 prefix bytes; cut_body
// sends the prefix and 6 of the 12 body bytes in writes of 3, 3, 3 and 1; cut_large_body stops at
// 3000 of 5004 bytes.
INSTANTIATE_TEST_SUITE_P(
    Table, ReadOpen,
    ::testing::Values(
        StreamCase{"largest", frame(open_body_of_size(kMaxFrame)), true, 65536, "pass:16373"},
        StreamCase{"largest_in_small_writes", frame(open_body_of_size(kMaxFrame)), false, 100,
                   "pass:16373"},
        // Refused on the length alone: the stream stays open and no body is waited for.
        StreamCase{"too_large", frame("", kMaxFrame + 1), false, 4, "frame too large"},
        StreamCase{"two_prefix_bytes", frame("{}").substr(0, 2), true, 1, "early eof"},
        StreamCase{"cut_body", frame(R"({"pass":"p"})").substr(0, 10), true, 3, "frame cut short"},
        StreamCase{"cut_large_body", frame(open_body_of_size(5000)).substr(0, 3000), true, 700,
                   "frame cut short"},
        StreamCase{"undecodable", frame(R"({"pass":"a","pass":"b"})"), true, 64,
                   "duplicate key \"pass\""},
        StreamCase{"port_out_of_range", frame(R"({"pass":"p","to":{"host":"h","port":65536}})"),
                   true, 64, "to.port: out of range"}),
    [](const auto& info) { return std::string(info.param.name); });

// A stream finished before any byte gives the same error text as a partial prefix; the finish
// comes before accept_bi, so the agent accepts a stream carrying nothing but its end.
TEST(ReadOpenStream, FinishedWithoutAByte) {
  asio::io_context io;
  auto [client, server] = p2p::fake::connection_pair();
  run(io, [&]() -> asio::awaitable<void> {
    auto device = co_await client->open_bi();
    CO_ASSERT(device);
    CO_ASSERT(device->send->finish());
    auto agent = co_await server->accept_bi();
    CO_ASSERT(agent);
    auto open = co_await read_open(*agent->recv);
    CO_ASSERT(!open);
    EXPECT_EQ(open.error().to_string(), "early eof");
  }());
}

// The frame and the request text arrive in one write; read_open must consume only the 16 frame
// bytes so the tunnel data that follows is still there for read_all.
TEST(ReadOpenStream, LeavesTheTunnelBytesThatFollow) {
  with_stream(frame(R"({"pass":"p"})") + "GET / HTTP/1.1",
              [](p2p::BiStream& device, p2p::BiStream& agent) -> asio::awaitable<void> {
                CO_ASSERT(device.send->finish());
                auto open = co_await read_open(*agent.recv);
                CO_ASSERT(open);
                EXPECT_EQ(open->pass, "p");
                EXPECT_EQ(co_await read_all(*agent.recv), "GET / HTTP/1.1");
              });
}

// The device sends the prefix and 2 body bytes, then resets with code 9; the error from read_open
// must still carry the StreamReset with that code, reachable through find.
TEST(ReadOpenStream, PassesOnAResetStream) {
  with_stream(frame(R"({"pass":"p"})").substr(0, 6),
              [](p2p::BiStream& device, p2p::BiStream& agent) -> asio::awaitable<void> {
                device.send->reset(9);
                auto open = co_await read_open(*agent.recv);
                CO_ASSERT(!open);
                const auto* reset = open.error().find<p2p::StreamReset>();
                CO_ASSERT(reset);
                EXPECT_EQ(reset->code, 9u);
              });
}

// Each case writes its answers in order on the agent's send half, finishes it and compares every
// byte the device receives.
TEST(WriteAnswer, FramesOnTheWire) {
  struct Case {
    std::vector<OpenAnswer> answers;
    std::string wire;
  };
  // The first wire is spelled out: the prefix 0, 0, 0, 0x0b gives 11, the size of {"ok":true}, and
  // the explicit length 15 keeps the NUL bytes that would otherwise end the literal.
  const Case cases[] = {
      {{OpenAnswer::opened()}, std::string("\0\0\0\x0b{\"ok\":true}", 15)},
      // A UDP session: the first answer carries the flow id, the last the end reason.
      {{OpenAnswer::session(7), OpenAnswer::refused("hp_idle: idle")},
       frame(R"({"ok":true,"sid":7})") + frame(R"({"ok":false,"error":"hp_idle: idle"})")},
      // Too large: nothing at all is written.
      {{OpenAnswer::refused(std::string(kMaxFrame, 'e'))}, ""},
  };
  for (const auto& c : cases) {
    with_stream(frame(R"({"pass":"p"})"),
                [&](p2p::BiStream& device, p2p::BiStream& agent) -> asio::awaitable<void> {
                  for (const auto& answer : c.answers) {
                    auto r = co_await write_answer(*agent.send, answer);
                    // An empty wire marks a case whose answers must each fail; that nothing
                    // reached the device is then checked after the finish.
                    if (c.wire.empty()) {
                      CO_ASSERT(!r);
                      EXPECT_EQ(r.error().to_string(), "frame too large");
                    } else {
                      CO_ASSERT(r);
                    }
                  }
                  // Finishing lets read_all return at the end of what was written instead of
                  // waiting for more.
                  CO_ASSERT(agent.send->finish());
                  EXPECT_EQ(co_await read_all(*device.recv), c.wire);
                });
  }
}

// The device stops its receiving half with code 5; write_answer on the agent's side must then fail
// with a StreamStopped error in its chain.
TEST(WriteAnswer, PassesOnAStoppedStream) {
  with_stream(frame(R"({"pass":"p"})"),
              [](p2p::BiStream& device, p2p::BiStream& agent) -> asio::awaitable<void> {
                device.recv->stop(5);
                // Yields ten times to the io_context so the stop can reach the agent's send half
                // before the write is tried.
                for (int i = 0; i < 10; ++i) co_await asio::post(asio::use_awaitable);
                auto r = co_await write_answer(*agent.send, OpenAnswer::opened());
                CO_ASSERT(!r);
                EXPECT_TRUE(r.error().find<p2p::StreamStopped>()) << r.error().to_string();
              });
}

// The device's side speaks what the agent's side reads, and reads what it writes.

// Runs `write` on the device's half of a new stream, finishes it and gives what the agent got.
std::string device_wrote(std::function<asio::awaitable<void>(p2p::SendStream&)> write) {
  // Each call uses a fresh connection pair; the write runs and the half is finished before
  // accept_bi, so read_all returns everything the write produced up to the end.
  asio::io_context io;
  auto [client, server] = p2p::fake::connection_pair();
  // Starts as a marker so a coroutine that stops early cannot look like an empty stream, which the
  // refusal cases expect.
  std::string got = "(nothing)";
  run(io, [&]() -> asio::awaitable<void> {
    auto device = co_await client->open_bi();
    CO_ASSERT(device);
    co_await write(*device->send);
    CO_ASSERT(device->send->finish());
    auto agent = co_await server->accept_bi();
    CO_ASSERT(agent);
    got = co_await read_all(*agent->recv);
  }());
  return got;
}

// Each Open must encode to exactly its wire bytes, fields in kind, pass, to order with absent ones
// left out and the quote escaped, then parse back to an equal Open.
TEST(DeviceSide, OpenFramesOnTheWireAndBack) {
  struct Case {
    Open open;
    std::string wire;
  };
  const Case cases[] = {
      {{std::nullopt, "v4.public.x", std::nullopt}, frame(R"({"pass":"v4.public.x"})")},
      {{"udp", "p", std::nullopt}, frame(R"({"kind":"udp","pass":"p"})")},
      {{"tcp", "p\"q", Dest{"fe80::1", 65535}},
       frame(R"({"kind":"tcp","pass":"p\"q","to":{"host":"fe80::1","port":65535}})")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(device_wrote([&](p2p::SendStream& send) -> asio::awaitable<void> {
                EXPECT_TRUE(co_await write_open(send, c.open));
              }),
              c.wire);
    // The written wire is fed straight to parse_open_frame, so writer and reader must agree on
    // both prefix and body.
    auto back = parse_open_frame(bytes(c.wire));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, c.open);
  }
}

// A refused write must send nothing, so the agent reads an empty stream; a pass of kMaxFrame bytes
// plus the JSON around it exceeds the limit, and a lone 0xff byte is refused rather than repaired.
TEST(DeviceSide, RefusesToSendWhatCannotBeAFrame) {
  const std::pair<Open, std::string> cases[] = {
      {{std::nullopt, std::string(kMaxFrame, 'p'), std::nullopt}, "frame too large"},
      {{std::nullopt, "\xff", std::nullopt}, "open frame text is not valid UTF-8"},
  };
  for (const auto& [open, error] : cases) {
    EXPECT_EQ(device_wrote([&](p2p::SendStream& send) -> asio::awaitable<void> {
                auto r = co_await write_open(send, open);
                EXPECT_FALSE(r);
                if (!r) {
                  EXPECT_EQ(r.error().to_string(), error);
                }
              }),
              "");
  }
}

// Three answers written back to back must come out one frame at a time, including the largest sid
// and an error holding a quote and a newline; a fourth read after the finish gives early eof.
TEST(DeviceSide, ReadsEveryAnswerShape) {
  const OpenAnswer answers[] = {OpenAnswer::opened(), OpenAnswer::session(UINT64_MAX),
                                OpenAnswer::refused("hp_busy: \"x\"\n")};
  with_stream(frame(R"({"pass":"p"})"),
              [&](p2p::BiStream& device, p2p::BiStream& agent) -> asio::awaitable<void> {
                for (const auto& a : answers) CO_ASSERT(co_await write_answer(*agent.send, a));
                CO_ASSERT(agent.send->finish());
                for (const auto& a : answers) {
                  auto got = co_await read_answer(*device.recv);
                  CO_ASSERT(got);
                  EXPECT_EQ(*got, a);
                }
                auto end = co_await read_answer(*device.recv);
                CO_ASSERT(!end);
                EXPECT_EQ(end.error().to_string(), "early eof");
              });
}

// ok is required and must be a boolean, sid must not be negative and each key may appear once;
// unknown keys are skipped and a null error reads as absent.
TEST(DeviceSide, DecodeAnswerIsStrict) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"error":"x"})", "ok: missing"},
      {R"({"ok":1})", "ok: expected a boolean"},
      {R"({"ok":true,"sid":-1})", "sid: out of range"},
      {R"({"ok":true,"ok":true})", "duplicate key \"ok\""},
  };
  for (const auto& [body, error] : cases) {
    auto r = decode_answer(body);
    ASSERT_FALSE(r) << body;
    EXPECT_EQ(r.error().to_string(), error) << body;
  }
  auto extra = decode_answer(R"({"ok":false,"error":null,"later":[1]})");
  ASSERT_TRUE(extra);
  EXPECT_EQ(*extra, (OpenAnswer{false, std::nullopt, std::nullopt}));
}

}  // namespace
}  // namespace zodazador::proto
