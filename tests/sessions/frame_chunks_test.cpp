/*
 * Checks how many returned chunks FrameChunkPool keeps idle: give_back fills it up to
 * kMaxIdleChunks, give_back_quiet only up to kQuietIdleChunks, and oversized chunks are not kept
 * at all. The tests take chunks, return them one way or the other and read idle_chunks.
 */
#include "sessions/frame_chunks.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace morvi::sessions {
namespace {

// Holds all n chunks at once before any goes back; taking and returning one at a time would reuse
// a single chunk and never fill the pool.
std::vector<FrameChunk*> take(FrameChunkPool& pool, std::size_t n, std::size_t bytes = 100) {
  std::vector<FrameChunk*> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(pool.take(bytes));
  return out;
}

TEST(FrameChunkPool, KeepsWhatTrafficGivesBackUpToItsBound) {
  FrameChunkPool pool;
  for (FrameChunk* c : take(pool, FrameChunkPool::kMaxIdleChunks + 3)) pool.give_back(c);
  EXPECT_EQ(pool.idle_chunks(), FrameChunkPool::kMaxIdleChunks);
  // A taken chunk comes from the pool, empty.
  FrameChunk* again = pool.take(10);
  EXPECT_EQ(pool.idle_chunks(), FrameChunkPool::kMaxIdleChunks - 1);
  EXPECT_EQ(again->used, 0u);
  EXPECT_EQ(again->capacity, FrameChunk::kStandardCapacity);
  pool.give_back(again);
}

TEST(FrameChunkPool, QuietConnectionsLeaveOnlyAFewChunksBehind) {
  FrameChunkPool pool;
  for (FrameChunk* c : take(pool, 40)) pool.give_back_quiet(c);
  EXPECT_EQ(pool.idle_chunks(), FrameChunkPool::kQuietIdleChunks);
  // A pool that traffic filled is not topped up by quiet connections either.
  for (FrameChunk* c : take(pool, 40)) pool.give_back(c);
  EXPECT_EQ(pool.idle_chunks(), 40u);
  // The take lowers the count from 40 to 39, still above the quiet bound, so the returned chunk is
  // not kept.
  pool.give_back_quiet(pool.take(1));
  EXPECT_EQ(pool.idle_chunks(), 39u);
}

TEST(FrameChunkPool, AFrameLargerThanARecordGetsAChunkOfItsOwnThatIsNotPooled) {
  FrameChunkPool pool;
  FrameChunk* big = pool.take(FrameChunk::kStandardCapacity + 1);
  EXPECT_EQ(big->capacity, FrameChunk::kStandardCapacity + 1);
  pool.give_back(big);
  EXPECT_EQ(pool.idle_chunks(), 0u);
}

}  // namespace
}  // namespace morvi::sessions
