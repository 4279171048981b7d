/*
 * Counts latencies in a flat array whose index is computed from the value by shifts alone, so
 * recording takes no search. bucket_of and bucket_top must stay inverse to each other: percentile
 * walks the counts in index order and turns the index it stops at back into nanoseconds.
 */
#include "latency_histogram.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

namespace relay_load {

namespace {

constexpr std::uint64_t kLinearLimit = std::uint64_t{2} << LatencyHistogram::kSubBucketBits;  // 2048
constexpr std::uint64_t kSubBuckets = std::uint64_t{1} << LatencyHistogram::kSubBucketBits;   // 1024
constexpr std::uint64_t kClamp = (std::uint64_t{1} << LatencyHistogram::kTopBits) - 1;

}  // namespace

std::size_t LatencyHistogram::bucket_of(std::uint64_t v) {
  if (v > kClamp) v = kClamp;
  if (v < kLinearLimit) return static_cast<std::size_t>(v);
  // Shift s >= 1 maps [1024 << s, 2048 << s) onto 1024 buckets, each 1 << s wide.
  const unsigned shift = static_cast<unsigned>(std::bit_width(v)) - 1 - kSubBucketBits;  // >= 1
  // v >> shift lies in 1024..2047, so ranges join without gaps: 5000 has shift 2 and lands in 2 *
  // 1024 + 1250 = 3298, whose top is (1251 << 2) - 1 = 5003.
  return static_cast<std::size_t>(shift * kSubBuckets + (v >> shift));
}

std::uint64_t LatencyHistogram::bucket_top(std::size_t index) {
  if (index < kLinearLimit) return index;
  const std::uint64_t shift = index / kSubBuckets - 1;
  const std::uint64_t sub = index % kSubBuckets + kSubBuckets;
  return ((sub + 1) << shift) - 1;
}

LatencyHistogram::LatencyHistogram() : counts_(bucket_of(kClamp) + 1, 0) {}

void LatencyHistogram::merge(const LatencyHistogram& other) {
  for (std::size_t i = 0; i < counts_.size(); ++i) counts_[i] += other.counts_[i];
  total_ += other.total_;
  if (other.max_ > max_) max_ = other.max_;
}

std::uint64_t LatencyHistogram::percentile(double fraction) const {
  if (total_ == 0) return 0;
  const double wanted = std::ceil(fraction * static_cast<double>(total_));
  const std::uint64_t rank = wanted < 1 ? 1 : static_cast<std::uint64_t>(wanted);
  std::uint64_t seen = 0;
  for (std::size_t i = 0; i < counts_.size(); ++i) {
    seen += counts_[i];
    // A bucket's top can exceed everything recorded, hence the cap at max_.
    if (seen >= rank) return std::min(bucket_top(i), max_);
  }
  return max_;
}

}  // namespace relay_load
