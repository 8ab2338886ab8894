// How the packet writer's output is cut into UDP GSO batches.

#include "p2p/src/quic/gso_batch.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zodazador::p2p::quic {
namespace {

// One batch handed to the send callback, with its bytes copied out of the span before the buffer
// is reused.
struct Sent {
  std::vector<uint8_t> bytes;
  size_t segment;
};

struct Case {
  std::string name;
  size_t max_packets;
  bool path_takes;                  // what send() answers
  std::vector<size_t> packets;      // lengths, each packet filled with its own byte value
  std::vector<bool> stops;          // what add() answers for each packet
  std::vector<size_t> segments;     // the batches handed on (add and finish), by segment size
  std::vector<size_t> batch_sizes;  // and by total length
};

// Tracing "a shorter packet ends its batch": 1200 + 1200 + 500 form one 2900-byte batch with
// segment 1200, since the shorter packet joins as the last segment. The next 1200 starts a new
// batch. A longer probe cannot join, so the batch before it is sent first.
TEST(GsoBatchTest, CutsBatchesWhereTheSegmentSizeChanges) {
  const Case cases[] = {
      {"equal packets make one batch",
       8,
       true,
       {1200, 1200, 1200},
       {false, false, false},
       {1200},
       {3600}},
      {"a shorter packet ends its batch",
       8,
       true,
       {1200, 1200, 500, 1200},
       {false, false, false, false},
       {1200, 1200},
       {2900, 1200}},
      {"a longer packet (a probe) goes after the batch before it",
       8,
       true,
       {1200, 1200, 1400},
       {false, false, false},
       {1200, 1400},
       {2400, 1400}},
      {"a full batch goes at once and stops the writer",
       2,
       true,
       {1200, 1200, 1200},
       {false, true, false},
       {1200, 1200},
       {2400, 1200}},
      {"a path without room stops the writer",
       8,
       false,
       {1200, 500},
       {false, true},
       {1200},
       {1700}},
      {"a path without room for the batch before a probe",
       8,
       false,
       {1200, 1400},
       {false, true},
       {1200, 1400},
       {1200, 1400}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> buffer;
    GsoBatch batch(buffer, c.max_packets, 1500);
    std::vector<Sent> sent;
    auto send = [&](std::span<const uint8_t> packets, size_t segment) {
      sent.push_back({{packets.begin(), packets.end()}, segment});
      // Whether the path took the batch. When it is false, add() answers true to stop the writer.
      return c.path_takes;
    };
    std::vector<uint8_t> written;
    std::vector<bool> stops;
    for (size_t i = 0; i < c.packets.size(); ++i) {
      // A distinct fill byte per packet lets the final byte comparison catch any packet lost,
      // repeated or reordered.
      auto fill = static_cast<uint8_t>(i + 1);
      // The packet is written in place at tail() before add() is told its length.
      std::memset(batch.tail(), fill, c.packets[i]);
      written.insert(written.end(), c.packets[i], fill);
      stops.push_back(batch.add(c.packets[i], send));
    }
    // Sends any batch still open. Without it, the last batch would never reach sent.
    batch.finish(send);
    EXPECT_EQ(stops, c.stops);

    std::vector<size_t> segments, sizes;
    std::vector<uint8_t> out;
    for (const auto& s : sent) {
      segments.push_back(s.segment);
      sizes.push_back(s.bytes.size());
      out.insert(out.end(), s.bytes.begin(), s.bytes.end());
    }
    EXPECT_EQ(segments, c.segments);
    EXPECT_EQ(sizes, c.batch_sizes);
    EXPECT_EQ(out, written);  // every byte once, in order
  }
}

}  // namespace
}  // namespace zodazador::p2p::quic
