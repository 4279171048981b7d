// The load client's latency histogram: bucket edges and nearest-rank percentiles, checked
// against values worked out by hand.
#include "latency_histogram.hpp"

#include <gtest/gtest.h>

#include <cstdint>

namespace relay_load {
namespace {

// Below 2048 ns each value has its own bucket; from 2048 on, [1024 << s, 2048 << s) is split
// into 1024 buckets of width 1 << s: 2048 and 2049 share one, 4096..4099 share one.
TEST(LatencyHistogram, BucketEdges) {
  struct Case {
    std::uint64_t value;
    std::size_t bucket;
    std::uint64_t top;
  };
  const Case cases[] = {
      {0, 0, 0},          {1, 1, 1},          {2047, 2047, 2047}, {2048, 2048, 2049},
      {2049, 2048, 2049}, {2050, 2049, 2051}, {4095, 3071, 4095}, {4096, 3072, 4099},
      {4099, 3072, 4099}, {4100, 3073, 4103},
      // 10000 has 14 bits: shift 3, 10000 >> 3 = 1250, bucket 3 * 1024 + 1250, top 1251 * 8 - 1.
      {10000, 4322, 10007},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LatencyHistogram::bucket_of(c.value), c.bucket) << c.value;
    EXPECT_EQ(LatencyHistogram::bucket_top(c.bucket), c.top) << c.value;
  }
}

// 1..100 ns are all exact: the nearest-rank p50 is the 50th value, p99 the 99th.
TEST(LatencyHistogram, NearestRankOverExactValues) {
  LatencyHistogram h;
  for (std::uint64_t v = 100; v >= 1; --v) h.record(v);
  EXPECT_EQ(h.count(), 100u);
  EXPECT_EQ(h.percentile(0.50), 50u);
  EXPECT_EQ(h.percentile(0.99), 99u);
  EXPECT_EQ(h.percentile(0.991), 100u);  // rank ceil(99.1) = 100
  EXPECT_EQ(h.percentile(1.0), 100u);
  EXPECT_EQ(h.percentile(0.001), 1u);  // rank 1
  EXPECT_EQ(h.max(), 100u);
}

// A percentile names the top of its bucket, but never more than the largest value recorded.
TEST(LatencyHistogram, ReportsTheBucketTopCappedByTheMaximum) {
  LatencyHistogram h;
  h.record(10000);
  EXPECT_EQ(h.percentile(0.5), 10000u);  // bucket top 10007, but nothing above 10000 was seen
  h.record(10001);
  h.record(20000);
  EXPECT_EQ(h.percentile(1.0 / 3), 10007u);  // rank 1: bucket [10000, 10007]
  EXPECT_EQ(h.percentile(1.0), 20000u);
}

TEST(LatencyHistogram, EmptyAndMerged) {
  LatencyHistogram low, high;
  EXPECT_EQ(low.percentile(0.5), 0u);
  for (std::uint64_t v = 1; v <= 50; ++v) low.record(v);
  for (std::uint64_t v = 51; v <= 100; ++v) high.record(v);
  low.merge(high);
  EXPECT_EQ(low.count(), 100u);
  EXPECT_EQ(low.max(), 100u);
  EXPECT_EQ(low.percentile(0.5), 50u);
  EXPECT_EQ(low.percentile(0.51), 51u);
}

// Values from 2^40 ns on share the last bucket, whose top is 2^40 - 1; max() keeps the real value.
TEST(LatencyHistogram, HugeValuesShareTheLastBucket) {
  LatencyHistogram h;
  const std::uint64_t huge = std::uint64_t{1} << 41;
  h.record(huge);
  EXPECT_EQ(LatencyHistogram::bucket_of(huge), LatencyHistogram::bucket_of((std::uint64_t{1} << 40) - 1));
  EXPECT_EQ(h.percentile(1.0), (std::uint64_t{1} << 40) - 1);
  EXPECT_EQ(h.max(), huge);
}

}  // namespace
}  // namespace relay_load
