// The byte queue of a stream's sending and receiving sides.

#include "p2p/src/quic/chunks.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <vector>

namespace zodazador::p2p::quic {
namespace {

std::vector<uint8_t> queued_from(const ChunkQueue& q, size_t from) {
  std::vector<uint8_t> out;
  q.pieces(from, [&](const uint8_t* p, size_t n) {
    out.insert(out.end(), p, p + n);
    return true;
  });
  return out;
}

// Random appends, reads and drops of every size, the small first chunk and whole ones mixed,
// against a plain deque of the same bytes.
TEST(ChunkQueueTest, HoldsTheBytesInOrderWhateverTheChunks) {
  std::mt19937 rng(59);
  const size_t sizes[] = {1, 5, 700, 2047, 2048, 2049, 30000, 32768, 70000};
  for (int round = 0; round < 20; ++round) {
    ChunkQueue q;
    std::deque<uint8_t> want;
    uint8_t next = 0;
    for (int op = 0; op < 60; ++op) {
      const size_t n = sizes[rng() % std::size(sizes)];
      switch (rng() % 3) {
        case 0: {
          std::vector<uint8_t> data(n);
          for (auto& b : data) b = next++;
          q.append(data);
          want.insert(want.end(), data.begin(), data.end());
          break;
        }
        case 1: {
          std::vector<uint8_t> out(n);
          const size_t got = q.read(out);
          ASSERT_EQ(got, std::min(n, want.size()));
          ASSERT_TRUE(std::equal(out.begin(), out.begin() + got, want.begin()));
          want.erase(want.begin(), want.begin() + got);
          break;
        }
        default: {
          q.drop(n);
          want.erase(want.begin(), want.begin() + std::min(n, want.size()));
        }
      }
      ASSERT_EQ(q.size(), want.size());
      const size_t from = want.empty() ? 0 : rng() % want.size();
      ASSERT_EQ(queued_from(q, from), std::vector<uint8_t>(want.begin() + from, want.end()))
          << "round " << round << ", op " << op;
    }
  }
}

// A few bytes hold a small chunk, not a whole one, however often they come and go; a queue that
// has needed more than one chunk takes whole ones from then on.
TEST(ChunkQueueTest, AFewBytesHoldASmallChunk) {
  ChunkQueue q;
  const std::vector<uint8_t> few(5, 'p');
  for (int i = 0; i < 3; ++i) {
    q.append(few);
    EXPECT_EQ(q.allocated(), ChunkQueue::kSmallChunk);
    q.drop(5);
    EXPECT_EQ(q.allocated(), 0u);
  }
  q.append(std::vector<uint8_t>(ChunkQueue::kSmallChunk + 1, 'b'));
  EXPECT_EQ(q.allocated(), ChunkQueue::kSmallChunk + ChunkQueue::kChunk);
  q.clear();
  q.append(few);
  EXPECT_EQ(q.allocated(), ChunkQueue::kChunk);
}

}  // namespace
}  // namespace zodazador::p2p::quic
