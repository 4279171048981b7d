/*
 * One pass over the snapshot adds up what cancelled connections will free and sums the live queues
 * per source; a second pass over those sums picks the heaviest source. Nothing is kept between
 * calls, so the returned position is meaningful only for the span passed in.
 */
#include "sessions/shed_choice.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <unordered_map>
#include <vector>

#include "base/saturating.hpp"

namespace morvi::sessions {

namespace {

// Digests are keyed hash outputs: their first bytes hash well.
struct DigestHash {
  std::size_t operator()(const ByteArray<32>& d) const noexcept {
    std::size_t h;
    std::memcpy(&h, d.data(), sizeof h);
    return h;
  }
};

struct Group {
  SourceKey source;
  bool keyed = false;
  std::uint64_t total = 0;
  std::uint64_t largest = 0;
  std::size_t largest_at = 0;
};

}  // namespace

std::optional<std::size_t> choose_shed_victim(std::span<const ShedCandidate> candidates, std::uint64_t needed) {
  std::uint64_t relief = 0;
  std::vector<Group> groups;
  std::unordered_map<ByteArray<32>, std::size_t, DigestHash> keyed_groups;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const ShedCandidate& c = candidates[i];
    if (c.cancelled) {
      relief = saturating_add(relief, c.queued_bytes);
      continue;
    }
    if (c.queued_bytes == 0) continue;
    const bool keyed = c.source.tag == SourceKey::kKeyed;
    std::size_t index = groups.size();
    if (keyed) {
      // try_emplace returns the stored position of a known source and otherwise stores
      // groups.size(), so index equals groups.size() exactly when a new group must be pushed.
      index = keyed_groups.try_emplace(c.source.digest, groups.size()).first->second;
    }
    if (index == groups.size()) groups.push_back(Group{c.source, keyed, 0, 0, i});
    Group* group = &groups[index];
    group->total = saturating_add(group->total, c.queued_bytes);
    if (c.queued_bytes > group->largest) {
      group->largest = c.queued_bytes;
      group->largest_at = i;
    }
  }
  if (relief >= std::max<std::uint64_t>(needed, 1)) return std::nullopt;
  const Group* best = nullptr;
  for (const Group& g : groups) {
    // Totals decide, not single queues: if source A has one queue of 60 and source B has 50 and
    // 40, B wins with 90 and its queue of 50 is chosen.
    if (best == nullptr || g.total > best->total || (g.total == best->total && g.largest_at < best->largest_at)) {
      best = &g;
    }
  }
  if (best == nullptr) return std::nullopt;
  return best->largest_at;
}

}  // namespace morvi::sessions
