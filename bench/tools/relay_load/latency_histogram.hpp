#pragma once
// Delivery latencies of a load run, counted in a log-linear histogram so that percentiles come
// from every delivered packet without keeping one sample per packet.
//
// Values are nanoseconds. Below 2048 ns every value has a bucket of its own; above, each
// power-of-two range is split into 1024 equal buckets, so a bucket is at most 1/1024 of its
// values wide (0.1 %). Values from 2^40 ns (about 18 minutes) on share the last bucket.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace relay_load {

class LatencyHistogram {
 public:
  LatencyHistogram();

  void record(std::uint64_t nanoseconds) {
    ++counts_[bucket_of(nanoseconds)];
    ++total_;
    if (nanoseconds > max_) max_ = nanoseconds;
  }

  // Adds every count of `other` to this one.
  void merge(const LatencyHistogram& other);

  std::uint64_t count() const { return total_; }
  std::uint64_t max() const { return max_; }

  // The nearest-rank percentile (0 < fraction <= 1): the smallest recorded value v such that
  // at least fraction x count() values are <= v, reported as the highest value of v's bucket
  // (so it never understates). 0 when nothing was recorded.
  std::uint64_t percentile(double fraction) const;

  static std::size_t bucket_of(std::uint64_t nanoseconds);
  // The highest value that falls into bucket `index`.
  static std::uint64_t bucket_top(std::size_t index);

  static constexpr unsigned kSubBucketBits = 10;  // 1024 buckets per power of two
  static constexpr unsigned kTopBits = 40;        // values from 2^40 ns share the last bucket

 private:
  std::vector<std::uint64_t> counts_;
  std::uint64_t total_ = 0;
  std::uint64_t max_ = 0;
};

}  // namespace relay_load
