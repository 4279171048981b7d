#pragma once
// The Range header's byte-range list, resolved against a representation size.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace morvi::decoy {

// A list of more ranges than this is served whole.
inline constexpr std::size_t kMaxRanges = 100;

struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;  // exclusive
};

enum class RangeOutcome {
  List,     // serve `ranges` (206)
  Ignore,   // serve the whole representation (200)
  Invalid,  // 416
};

struct RangeListResult {
  RangeOutcome outcome = RangeOutcome::Invalid;
  std::vector<ByteRange> ranges;  // only for List, in request order; never overlapping
};

// Parses the list after "bytes=" against `size`. Only the blank counts as white space;
// numbers above 2^63 - 1 and a total length above that are invalid; unsatisfiable specs are
// skipped, and none left is invalid; ranges whose lengths sum to more than `size`, more than
// kMaxRanges ranges, or any two ranges that overlap are ignored (served whole).
RangeListResult parse_range_list(std::string_view list, std::uint64_t size);

}  // namespace morvi::decoy
