/*
 * Keeps two membership counters, one by identity and one by keyed source digest, behind a single
 * mutex. Creating a pair raises the counts of both members and tearing it down lowers them, so the
 * two calls must get the same members to balance. The cap check only reads: it reserves nothing,
 * and the counts can change between it and a later add.
 */
#include "circuits/pair_shares.hpp"

#include <limits>

#include "base/panic.hpp"

namespace morvi::circuits {
namespace {

template <class Map, class Key>
void bump(Map& map, const Key& key) {
  // A new key starts at 0 here, so its first membership counts as 1.
  std::uint64_t& n = map[key];
  if (n == std::numeric_limits<std::uint64_t>::max()) {
    panic("pair share count overflow");
  }
  ++n;
}

template <class Map, class Key>
void lower(Map& map, const Key& key) {
  auto it = map.find(key);
  if (it == map.end()) {
    return;
  }
  // Erasing at 1 instead of storing 0 keeps finished keys from piling up and lets empty() judge by
  // the maps alone.
  if (it->second <= 1) {
    map.erase(it);
  } else {
    --it->second;
  }
}

bool keyed_by(const PairMember& m, const ByteArray<32>& source) {
  return m.source.tag == SourceKey::kKeyed && m.source.digest == source;
}

}  // namespace

void PairShares::add(const PairMember& a, const PairMember& b) {
  std::lock_guard lock(mutex_);
  for (const PairMember* m : {&a, &b}) {
    bump(by_identity_, m->identity);
    if (m->source.tag == SourceKey::kKeyed) {
      bump(by_source_, m->source.digest);
    }
  }
}

void PairShares::release(const PairMember& a, const PairMember& b) {
  std::lock_guard lock(mutex_);
  for (const PairMember* m : {&a, &b}) {
    lower(by_identity_, m->identity);
    if (m->source.tag == SourceKey::kKeyed) {
      lower(by_source_, m->source.digest);
    }
  }
}

// The caller must already hold mutex_, which is not recursive: within_caps would deadlock if it
// called count_with instead. Two members from one source add 2, so a stored count of 8 gives 10.
std::uint64_t PairShares::count_with_locked(const PairMember& a, const PairMember& b,
                                            const ByteArray<32>& source) const {
  auto it = by_source_.find(source);
  std::uint64_t n = it == by_source_.end() ? 0 : it->second;
  n += keyed_by(a, source) ? 1 : 0;
  n += keyed_by(b, source) ? 1 : 0;
  return n;
}

std::uint64_t PairShares::count_with(const PairMember& a, const PairMember& b, const ByteArray<32>& source) const {
  std::lock_guard lock(mutex_);
  return count_with_locked(a, b, source);
}

bool PairShares::within_caps(const PairMember& a, const PairMember& b, std::uint64_t identity_cap,
                             std::uint64_t source_cap) const {
  std::lock_guard lock(mutex_);
  for (const PairMember* m : {&a, &b}) {
    auto it = by_identity_.find(m->identity);
    // The stored count excludes the new pair, hence >=: with a cap of 5, an identity at 4 passes
    // and one at 5 is refused.
    if (it != by_identity_.end() && it->second >= identity_cap) {
      return false;
    }
  }
  for (const PairMember* m : {&a, &b}) {
    // This count already includes the new pair, hence > and not >=: a result equal to the cap
    // still passes.
    if (m->source.tag == SourceKey::kKeyed && count_with_locked(a, b, m->source.digest) > source_cap) {
      return false;
    }
  }
  return true;
}

std::optional<std::pair<ByteArray<32>, std::uint64_t>> PairShares::heaviest_source() const {
  std::lock_guard lock(mutex_);
  std::optional<std::pair<ByteArray<32>, std::uint64_t>> best;
  for (const auto& [key, n] : by_source_) {
    // On a tie the entry visited later wins, and the map's order is unspecified, so callers cannot
    // rely on which source they get.
    if (!best || n >= best->second) {
      best.emplace(key, n);
    }
  }
  return best;
}

std::uint64_t PairShares::identity_count(const IdentityTag& identity) const {
  std::lock_guard lock(mutex_);
  auto it = by_identity_.find(identity);
  return it == by_identity_.end() ? 0 : it->second;
}

std::uint64_t PairShares::source_count(const ByteArray<32>& source) const {
  std::lock_guard lock(mutex_);
  auto it = by_source_.find(source);
  return it == by_source_.end() ? 0 : it->second;
}

bool PairShares::empty() const {
  std::lock_guard lock(mutex_);
  return by_identity_.empty() && by_source_.empty();
}

}  // namespace morvi::circuits
