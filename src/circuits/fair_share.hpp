#pragma once
// FairShare: the relay-wide table of pending asks and its per-source accounting.
//
// Class 0 holds circuit asks (AskKey kind 0), class 1 blinded asks (kind 1). Each keyed
// source (SourceKey tag 1) is accounted by its 32-byte key; unkeyed asks are pooled, never
// capped per source, never the heaviest source. When the table is full a newcomer may
// displace the oldest ask of the heaviest source (one holding at least two more than the
// newcomer's source), and circuit asks keep a reserve of the table that blinded asks may
// only take from each other.
//
// Locking: one short mutex guards the accounting and is taken by every operation that
// changes `asks`, always before an `asks` shard lock (mutex, then one shard). Never held
// across an await. Reads of single entries (`asks().get`, `asks().with`) need no mutex.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/sharded_map.hpp"
#include "circuits/circuit_model.hpp"

namespace morvi::circuits {

struct FairShareLimits {
  std::uint64_t cap = 0;             // size of the table
  std::uint64_t per_source_cap = 0;  // asks of the admitted class one keyed source may hold
  std::uint64_t threshold = 0;       // blinded asks the table takes before they only displace each other
};

enum class AdmitOutcome : std::uint8_t { Admitted = 0, SourceFull = 1, TableFull = 2 };

enum class EvictScope : std::uint8_t { BlindOnly, EitherClass };

using PendingTable = ShardedMap<AskKey, PendingAsk, AskKeyHash>;

class FairShare {
 public:
  // Whether one more ask of `ask_class` (0 or 1) from `source` may be stored; may evict one
  // other pending ask (counted "pending_evicted") to make room. Reserves nothing.
  AdmitOutcome admit(std::uint8_t ask_class, const SourceKey& source, const FairShareLimits& limits);

  // Stores or replaces the ask under `key` and accounts it; returns the replaced ask.
  std::optional<PendingAsk> insert(const AskKey& key, PendingAsk ask);

  // Removes the pending ask of kind 0 / kind 1 with that tag and undoes its accounting.
  std::optional<std::pair<AskKey, PendingAsk>> remove_circuit_ask(const PairTag& tag);
  std::optional<std::pair<AskKey, PendingAsk>> remove_blind(const BlindTag& tag);

  // Removes the ask under `key` when pred(const PendingAsk&) holds, in one step under the
  // mutex, and undoes its accounting.
  std::optional<PendingAsk> remove_if(const AskKey& key, const std::function<bool(const PendingAsk&)>& pred);

  // After a blinded ask was stored: drops it again when its connection (`client`) has left
  // meanwhile (`still_registered` false), but only the ask that connection made.
  void forget_pending_if_gone(const BlindTag& tag, const ClientId& client, bool still_registered);

  // Undoes the accounting of an ask whose entry the caller already took out of `asks`;
  // the caller holds `mutex()`.
  void forget(const AskKey& key, Instant asked_at, const SourceKey& source);

  // The mutex, for callers that remove entries themselves (teardown, sweep) and then forget.
  std::mutex& mutex() { return mutex_; }
  PendingTable& asks() { return asks_; }
  const PendingTable& asks() const { return asks_; }

  // Test hooks: the totals of each class and the number of keyed sources accounted.
  std::uint64_t circuit_total_for_test() const;
  std::uint64_t blind_total_for_test() const;
  std::size_t source_count_for_test() const;
  std::size_t unkeyed_count_for_test() const;
  // Whether every index agrees with `asks` (the invariant); takes the mutex.
  bool consistent_for_test() const;

 private:
  using Entry = std::pair<Instant, AskKey>;
  using Ranked = std::pair<std::uint64_t, ByteArray<32>>;
  struct SourceAsks {
    std::set<Entry> sets[2];  // [0] circuit asks, [1] blinded asks
  };

  AdmitOutcome evict_oldest(const SourceKey& source, EvictScope scope);
  void account(const AskKey& key, Instant asked_at, const SourceKey& source);
  void adjust_total(std::uint8_t cls, std::int64_t delta);
  void rerank(const ByteArray<32>& key, std::uint64_t old_n, std::uint64_t new_n, std::uint64_t old_m,
              std::uint64_t new_m);
  std::uint64_t class_count(const SourceKey& source, std::uint8_t cls) const;

  PendingTable asks_;
  mutable std::mutex mutex_;
  std::unordered_map<ByteArray<32>, SourceAsks, ByteArrayHash> sources_;
  std::set<Entry> unkeyed_[2];
  std::set<Ranked> by_total_;
  std::set<Ranked> by_blind_;
  std::uint64_t totals_[2] = {0, 0};
};

// Class-0 limits from the configuration: cap = max_pending_circuit_targets, per-source cap
// = max_pending_per_source, threshold = cap - cap * reserve_percent / 100, at least 1.
FairShareLimits circuit_ask_limits(std::uint64_t max_pending_circuit_targets, std::uint64_t max_pending_per_source,
                                   std::uint8_t reserve_percent);

}  // namespace morvi::circuits
