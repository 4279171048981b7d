// The ring keeps its items in order across growth and wrap-around, gives up what a popped
// item held, and gives its array back on release.
#include "base/fifo_ring.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <memory>

namespace morvi {
namespace {

TEST(FifoRing, KeepsOrderAcrossGrowthAndWrapAround) {
  FifoRing<int> ring;
  std::deque<int> expected;  // the reference queue
  int next = 0;
  // Pushes outrun pops, so the ring grows while its oldest item sits anywhere in the array.
  for (int round = 0; round < 200; ++round) {
    for (int i = 0; i < 3; ++i) {
      ring.push_back(next);
      expected.push_back(next++);
    }
    for (int i = 0; i < 2; ++i) {
      ASSERT_EQ(ring.front(), expected.front());
      round % 2 == 0 ? ring.pop_front() : ring.drop_front();
      expected.pop_front();
    }
    ASSERT_EQ(ring.size(), expected.size());
    ASSERT_EQ(ring.back(), expected.back());
    for (std::size_t i = 0; i < expected.size(); i += 37) ASSERT_EQ(ring[i], expected[i]);
  }
  ring.clear();
  EXPECT_TRUE(ring.empty());
  ring.push_back(7);
  EXPECT_EQ(ring.front(), 7);
  ring.release();
  EXPECT_TRUE(ring.empty());
  ring.push_back(8);
  EXPECT_EQ(ring.front(), 8);
}

TEST(FifoRing, APoppedItemLetsGoOfWhatItHeld) {
  FifoRing<std::shared_ptr<int>> ring;
  auto held = std::make_shared<int>(1);
  ring.push_back(held);
  ring.push_back(nullptr);
  EXPECT_EQ(held.use_count(), 2);
  ring.pop_front();
  EXPECT_EQ(held.use_count(), 1);
}

}  // namespace
}  // namespace morvi
