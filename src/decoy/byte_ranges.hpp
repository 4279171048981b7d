#pragma once
// The Range header's byte-range list, resolved against a representation size.

#include <cstdint>
#include <string_view>
#include <vector>

namespace morvi::decoy {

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
  std::vector<ByteRange> ranges;  // only for List, in request order; overlaps allowed
};

// Parses the list after "bytes=" against `size`. Only the blank counts as white space;
// numbers above 2^63 - 1 and a total length above that are invalid; unsatisfiable specs are
// skipped, and none left is invalid; ranges whose lengths sum to more than `size` are
// ignored (a request for more octets than exist is served whole).
RangeListResult parse_range_list(std::string_view list, std::uint64_t size);

}  // namespace morvi::decoy
