#pragma once
// The three process-wide tables of per-key async locks. Work on one identity, one mutual pair
// or one blinded pair takes that key's lock first and may hold it across awaits:
//   identity table (IdentityTag): an identity's offline queue and the hand-over between its
//     connections (offline storage, salvage, publish, the first-ask work);
//   pair table (PairTag): asks, resumes, ClosePair, eviction and sweep of a mutual pair;
//   blind table (BlindTag): the same for a blinded pair, plus connection teardown.
//
// Lock order: the only waiting nesting is an identity lock, then blind locks. A holder of a
// pair or blind lock never waits for another lock; where it needs a second pair's lock it
// uses try_lock_row / try_lock_blind and gives up when the key is busy. A pair lock comes
// before any std::mutex or map shard, and those are never held across an await.

#include <cstdint>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "base/byte_array_hash.hpp"
#include "base/bytes.hpp"
#include "base/keyed_lock_table.hpp"

namespace morvi::circuits {

using LockKey = ByteArray<32>;
using PairLocks = KeyedLockTable<LockKey, ByteArrayHash>;
using PairLockGuard = PairLocks::Guard;

// The process-wide tables, each created empty on first use and never destroyed.
PairLocks& init_identity_locks();
PairLocks& init_pair_locks();
PairLocks& init_blind_locks();

// The identity's lock in the identity table; waits in FIFO order. Fails only with
// WaitError::Cancelled (asio cancellation or `cancel`).
boost::asio::awaitable<Result<PairLockGuard, WaitError>> lock_identity(
    const LockKey& identity_tag, const CancellationToken* cancel = nullptr);

// The identity's lock if it is free right now; never waits.
std::optional<PairLockGuard> try_lock_identity(const LockKey& identity_tag);

// The key's lock in `table`: the pair table with a PairTag or the blind table with a BlindTag.
boost::asio::awaitable<Result<PairLockGuard, WaitError>> lock_pair(
    PairLocks& table, const LockKey& key, const CancellationToken* cancel = nullptr);

// The blind tag's lock if it is free right now; never waits.
std::optional<PairLockGuard> try_lock_blind(const LockKey& blind_tag);

// Result of try_lock_row: the row's guard, or Busy.
struct RowLock {
  enum class Kind { Pair, Blind, Busy };
  Kind kind = Kind::Busy;
  std::optional<PairLockGuard> guard;  // set for Pair and Blind
};

// Row kind byte of an ask key: 1 is a blinded pair, anything else a mutual pair.
inline constexpr std::uint8_t kBlindRowKind = 1;

// Tries the row's lock without waiting: kind 1 in the blind table, any other kind in the
// pair table.
RowLock try_lock_row(std::uint8_t kind, const LockKey& tag);
// The same for a 33-byte ask key (kind byte, then the 32-byte tag).
RowLock try_lock_row(const ByteArray<33>& ask_key);

}  // namespace morvi::circuits
