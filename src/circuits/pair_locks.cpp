/*
 * Hands out per-key locks from three separate process-wide tables, so equal 32-byte keys in
 * different tables do not block each other. The lock calls wait in the table they name, the try
 * calls return at once, and the row functions choose the table from a kind byte.
 */
#include "circuits/pair_locks.hpp"

#include <algorithm>

namespace morvi::circuits {

// Never destroyed: guards may be dropped by tasks still running while the process exits.
PairLocks& init_identity_locks() {
  // Initialisation of a local static is thread-safe, so concurrent first calls still end up with
  // one table.
  static PairLocks* table = new PairLocks();
  return *table;
}

PairLocks& init_pair_locks() {
  static PairLocks* table = new PairLocks();
  return *table;
}

PairLocks& init_blind_locks() {
  static PairLocks* table = new PairLocks();
  return *table;
}

boost::asio::awaitable<Result<PairLockGuard, WaitError>> lock_identity(const LockKey& identity_tag,
                                                                      const CancellationToken* cancel) {
  return init_identity_locks().lock(identity_tag, cancel);
}

std::optional<PairLockGuard> try_lock_identity(const LockKey& identity_tag) {
  return init_identity_locks().try_lock(identity_tag);
}

boost::asio::awaitable<Result<PairLockGuard, WaitError>> lock_pair(PairLocks& table, const LockKey& key,
                                                                  const CancellationToken* cancel) {
  return table.lock(key, cancel);
}

std::optional<PairLockGuard> try_lock_blind(const LockKey& blind_tag) {
  return init_blind_locks().try_lock(blind_tag);
}

RowLock try_lock_row(std::uint8_t kind, const LockKey& tag) {
  const bool blind = kind == kBlindRowKind;
  auto guard = blind ? try_lock_blind(tag) : init_pair_locks().try_lock(tag);
  // A busy key yields the default RowLock, whose kind is Busy and whose guard is empty, so callers
  // must check kind before touching the row.
  if (!guard) {
    return RowLock{};
  }
  return RowLock{blind ? RowLock::Kind::Blind : RowLock::Kind::Pair, std::move(guard)};
}

RowLock try_lock_row(const ByteArray<33>& ask_key) {
  LockKey tag;
  std::copy(ask_key.begin() + 1, ask_key.end(), tag.begin());
  return try_lock_row(ask_key[0], tag);
}

}  // namespace morvi::circuits
