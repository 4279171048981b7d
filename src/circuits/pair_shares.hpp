#pragma once
// PairShares: how many live pairs each identity and each keyed traffic source is a member
// of. A pair adds its two members once when it is created and releases them once when its
// row is torn down; the circuit admission reads the counts. Members from an unkeyed source
// (tag 0) count under their identity only. One short mutex; never held with a shard lock
// of another table or across an await.

#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include "circuits/circuit_model.hpp"

namespace morvi::circuits {

class PairShares {
 public:
  // Counts a new pair. A count that would overflow panics.
  void add(const PairMember& a, const PairMember& b);
  // Undoes add; entries reaching 0 disappear; missing entries are left alone.
  void release(const PairMember& a, const PairMember& b);
  // The source's count as it would be with the pair (a, b) added; changes nothing.
  std::uint64_t count_with(const PairMember& a, const PairMember& b, const ByteArray<32>& source) const;

  // Admission's identity and source caps, checked together under one hold of the mutex:
  // false when either identity already counts `identity_cap` pairs or more, or a keyed
  // source of either member would count more than `source_cap` with the pair.
  bool within_caps(const PairMember& a, const PairMember& b, std::uint64_t identity_cap,
                   std::uint64_t source_cap) const;

  // The source with the largest count, if any source holds a membership.
  std::optional<std::pair<ByteArray<32>, std::uint64_t>> heaviest_source() const;

  std::uint64_t identity_count(const IdentityTag& identity) const;
  std::uint64_t source_count(const ByteArray<32>& source) const;
  // Whether both maps are empty (every pair released).
  bool empty() const;

 private:
  std::uint64_t count_with_locked(const PairMember& a, const PairMember& b, const ByteArray<32>& source) const;

  mutable std::mutex mutex_;
  std::unordered_map<IdentityTag, std::uint64_t> by_identity_;
  std::unordered_map<ByteArray<32>, std::uint64_t, ByteArrayHash> by_source_;
};

}  // namespace morvi::circuits
