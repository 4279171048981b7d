#pragma once

#include <cstdint>
#include <limits>

// Byte and message counters add configured caps that may be the type's maximum ("no limit"):
// the sum stops at the maximum instead of wrapping to a small number that passes every check.
namespace morvi {

constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace morvi
