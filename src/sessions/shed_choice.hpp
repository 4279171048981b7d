#pragma once
// Which connection a shedding pass cancels, decided over a snapshot of the registry: the
// largest queue of the traffic source that holds the most bytes, unless connections already
// cancelled will free enough. Pure, so the rule is tested as a table.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "sessions/source_key.hpp"

namespace morvi::sessions {

struct ShedCandidate {
  std::uint64_t queued_bytes = 0;
  bool cancelled = false;
  SourceKey source;
};

// The position of the connection to cancel, or none. Candidates are in registration order.
// - Cancelled candidates add their bytes to a relief; relief >= max(needed, 1) cancels nobody.
// - Others with bytes > 0 are grouped by SourceKey (tag 0: each its own group); a group's
//   total and largest entry (the first of equal largest) are kept, sums saturate.
// - The group with the greatest total wins; on equal totals the one whose largest entry
//   comes first.
std::optional<std::size_t> choose_shed_victim(std::span<const ShedCandidate> candidates, std::uint64_t needed);

}  // namespace morvi::sessions
