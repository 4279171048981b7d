#pragma once
// KeyedLockTable: one AsyncMutex per key, created on first use and removed again as soon as
// nobody holds or waits for it, so the table only ever holds the keys in use.
//
//   auto guard = co_await table.lock(key);   // Result<Guard, WaitError>; FIFO per key
//   auto guard = table.try_lock(key);        // std::optional<Guard>; never waits
//
// The table keeps one reference to each key's lock and every holder and waiter keeps one
// more. Whoever drops a reference (a guard, a cancelled waiter, a failed try_lock) then
// removes the entry under the shard's write lock if the table's reference is the last one.
// Only that shard lock is ever taken, and only for the instant of a lookup or removal.
// The table must outlive its guards (the server's tables live for the whole process).

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "base/async_mutex.hpp"
#include "base/sharded_map.hpp"

namespace morvi {

template <class K, class Hash = std::hash<K>>
class KeyedLockTable {
 public:
  using Key = K;

 private:
  // One counted reference to a key's lock; dropping it may remove the entry.
  class Reference {
   public:
    Reference(KeyedLockTable* table, K key, std::shared_ptr<AsyncMutex> lock)
        : table_(table), key_(std::move(key)), lock_(std::move(lock)) {}
    Reference(Reference&& other) noexcept
        : table_(std::exchange(other.table_, nullptr)), key_(std::move(other.key_)), lock_(std::move(other.lock_)) {}
    Reference& operator=(Reference&& other) noexcept {
      if (this != &other) {
        drop();
        table_ = std::exchange(other.table_, nullptr);
        key_ = std::move(other.key_);
        lock_ = std::move(other.lock_);
      }
      return *this;
    }
    ~Reference() { drop(); }

    AsyncMutex& lock() const { return *lock_; }
    const K& key() const { return key_; }
    KeyedLockTable* table() const { return table_; }

   private:
    void drop() {
      if (table_ != nullptr && lock_) {
        lock_.reset();
        table_->remove_if_unused(key_);
      }
      table_ = nullptr;
    }
    KeyedLockTable* table_;
    K key_;
    std::shared_ptr<AsyncMutex> lock_;
  };

 public:
  // Proof that the holder owns one key's lock. Dropping it unlocks (serving the next
  // waiter, if any), then removes the key's entry when nobody else references it.
  class Guard {
   public:
    Guard(Guard&&) noexcept = default;
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        held_.unlock();  // before the old reference goes, or its entry could be replaced while held
        reference_ = std::move(other.reference_);
        held_ = std::move(other.held_);
      }
      return *this;
    }

    const K& key() const { return reference_.key(); }
    const KeyedLockTable& table() const { return *reference_.table(); }

   private:
    friend class KeyedLockTable;
    Guard(Reference reference, MutexGuard held)
        : reference_(std::move(reference)), held_(std::move(held)) {}
    // Declared in this order so that the lock is released before the reference is dropped.
    Reference reference_;
    MutexGuard held_;
  };

  explicit KeyedLockTable(std::size_t shard_count = kDefaultMapShards) : entries_(shard_count) {}
  KeyedLockTable(const KeyedLockTable&) = delete;
  KeyedLockTable& operator=(const KeyedLockTable&) = delete;

  // Waits for the key's lock; waiters are served in the order they called lock(). Fails with
  // Cancelled on asio cancellation or when `cancel` fires first; the waiter then leaves
  // without taking the lock and without keeping the entry alive.
  boost::asio::awaitable<Result<Guard, WaitError>> lock(K key, const CancellationToken* cancel = nullptr) {
    Reference reference = take_reference(key);
    auto held = co_await reference.lock().lock(cancel);
    if (!held) {
      co_return fail(held.error());
    }
    co_return Guard(std::move(reference), std::move(*held));
  }

  // The key's lock if it is free at this instant (and nobody waits); never waits.
  std::optional<Guard> try_lock(const K& key) {
    Reference reference = take_reference(key);
    auto held = reference.lock().try_lock();
    if (!held) {
      return std::nullopt;
    }
    return Guard(std::move(reference), std::move(*held));
  }

  // Entries present now (keys held or waited for).
  std::size_t size() const { return entries_.size(); }
  bool contains(const K& key) const { return entries_.contains(key); }

 private:
  Reference take_reference(const K& key) {
    auto lock = entries_.with_or_insert(
        key, [] { return std::make_shared<AsyncMutex>(); },
        [](const std::shared_ptr<AsyncMutex>& entry) { return entry; });
    return Reference(this, key, std::move(lock));
  }

  void remove_if_unused(const K& key) {
    // New references are only taken under this shard lock, so a count of 1 seen here
    // cannot grow before the entry is gone.
    entries_.remove_if(key, [](const std::shared_ptr<AsyncMutex>& entry) { return entry.use_count() == 1; });
  }

  ShardedMap<K, std::shared_ptr<AsyncMutex>, Hash> entries_;
};

}  // namespace morvi
