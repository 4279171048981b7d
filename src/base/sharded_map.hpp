#pragma once
// ShardedMap: a concurrent hash map split into independently locked shards, reached only
// through short synchronous sections. Every callback runs under its shard's lock, so a
// callback must be quick, must not touch this map again (same shard: self-deadlock), and
// must never suspend: do not co_await inside, do not return an awaitable from it (that is
// refused at compile time). Copy what you need out, release, then await.
//
//   map.insert(k, v);                         // returns the replaced value, if any
//   map.with(k, [](V& v) { ... });            // write lock; nullopt/false when absent
//   map.with_shared(k, [](const V& v) { ... });  // read lock
//   map.with_or_insert(k, make, [](V& v) { ... });
//   map.remove(k);  map.remove_if(k, pred);
//   map.for_each(fn);  map.retain(keep);      // sweeps, one shard at a time
//
// Values removed by remove/remove_if/retain/insert are destroyed (or returned) after the
// shard lock is released, so a value's destructor may take other locks.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace boost::asio {
template <typename T, typename Executor>
class awaitable;
}

namespace morvi {

namespace detail {
template <class T>
struct IsAsioAwaitable : std::false_type {};
template <class T, class E>
struct IsAsioAwaitable<boost::asio::awaitable<T, E>> : std::true_type {};

template <class R>
constexpr void refuse_awaitable() {
  static_assert(!IsAsioAwaitable<std::decay_t<R>>::value,
                "ShardedMap callbacks run under a shard lock and must not suspend");
}
}  // namespace detail

inline constexpr std::size_t kDefaultMapShards = 64;

template <class K, class V, class Hash = std::hash<K>, class KeyEqual = std::equal_to<K>>
class ShardedMap {
  using Map = std::unordered_map<K, V, Hash, KeyEqual>;

 public:
  // shard_count is rounded up to a power of two (at least 1).
  explicit ShardedMap(std::size_t shard_count = kDefaultMapShards)
      : bits_(std::countr_zero(std::bit_ceil(shard_count == 0 ? std::size_t{1} : shard_count))),
        shards_(std::size_t{1} << bits_) {}

  ShardedMap(const ShardedMap&) = delete;
  ShardedMap& operator=(const ShardedMap&) = delete;

  std::size_t shard_count() const { return shards_.size(); }

  // Inserts or replaces; returns the value it replaced.
  std::optional<V> insert(const K& key, V value) {
    std::optional<V> old;
    Shard& s = shard_for(key);
    std::unique_lock lock(s.mutex);
    auto [it, inserted] = s.map.try_emplace(key, std::move(value));
    if (!inserted) {
      old.emplace(std::move(it->second));
      it->second = std::move(value);
    }
    lock.unlock();
    return old;
  }

  // Inserts only when the key is absent; true when inserted.
  bool try_insert(const K& key, V value) {
    Shard& s = shard_for(key);
    std::unique_lock lock(s.mutex);
    return s.map.try_emplace(key, std::move(value)).second;
  }

  // fn(V&) under the write lock when present. Returns bool (present) for a void fn,
  // otherwise std::optional of fn's result.
  template <class F>
  auto with(const K& key, F&& fn) {
    using R = std::invoke_result_t<F&, V&>;
    detail::refuse_awaitable<R>();
    Shard& s = shard_for(key);
    std::unique_lock lock(s.mutex);
    return apply<R>(s.map, key, fn);
  }

  // fn(const V&) under the read lock when present; result as for with().
  template <class F>
  auto with_shared(const K& key, F&& fn) const {
    using R = std::invoke_result_t<F&, const V&>;
    detail::refuse_awaitable<R>();
    const Shard& s = shard_for(key);
    std::shared_lock lock(s.mutex);
    return apply<R>(s.map, key, fn);
  }

  // fn(V&) under the write lock, inserting make() first when the key is absent.
  template <class Make, class F>
  auto with_or_insert(const K& key, Make&& make, F&& fn) {
    using R = std::invoke_result_t<F&, V&>;
    detail::refuse_awaitable<R>();
    Shard& s = shard_for(key);
    std::unique_lock lock(s.mutex);
    auto it = s.map.find(key);
    if (it == s.map.end()) {
      it = s.map.emplace(key, std::invoke(make)).first;
    }
    return std::invoke(fn, it->second);
  }

  // A copy of the value, if present.
  std::optional<V> get(const K& key) const {
    const Shard& s = shard_for(key);
    std::shared_lock lock(s.mutex);
    auto it = s.map.find(key);
    if (it == s.map.end()) {
      return std::nullopt;
    }
    return it->second;
  }

  bool contains(const K& key) const {
    const Shard& s = shard_for(key);
    std::shared_lock lock(s.mutex);
    return s.map.contains(key);
  }

  std::optional<V> remove(const K& key) {
    return remove_if(key, [](const V&) { return true; });
  }

  // Removes the entry when pred(const V&) holds, deciding and removing in one step.
  template <class P>
  std::optional<V> remove_if(const K& key, P&& pred) {
    detail::refuse_awaitable<std::invoke_result_t<P&, const V&>>();
    std::optional<V> removed;
    Shard& s = shard_for(key);
    std::unique_lock lock(s.mutex);
    auto it = s.map.find(key);
    if (it != s.map.end() && std::invoke(pred, std::as_const(it->second))) {
      removed.emplace(std::move(it->second));
      s.map.erase(it);
    }
    lock.unlock();
    return removed;
  }

  // fn(const K&, const V&) for every entry, one shard at a time under its read lock. The
  // view is per shard, not a snapshot of the whole map.
  template <class F>
  void for_each(F&& fn) const {
    detail::refuse_awaitable<std::invoke_result_t<F&, const K&, const V&>>();
    for (const Shard& s : shards_) {
      std::shared_lock lock(s.mutex);
      for (const auto& [k, v] : s.map) {
        std::invoke(fn, k, v);
      }
    }
  }

  // keep(const K&, V&) for every entry, one shard at a time under its write lock; entries
  // for which it answers false are removed. Returns the number removed.
  template <class F>
  std::size_t retain(F&& keep) {
    detail::refuse_awaitable<std::invoke_result_t<F&, const K&, V&>>();
    std::size_t removed_count = 0;
    std::vector<V> removed;
    for (Shard& s : shards_) {
      {
        std::unique_lock lock(s.mutex);
        for (auto it = s.map.begin(); it != s.map.end();) {
          if (std::invoke(keep, it->first, it->second)) {
            ++it;
          } else {
            removed.push_back(std::move(it->second));
            it = s.map.erase(it);
          }
        }
      }
      removed_count += removed.size();
      removed.clear();  // destroyed outside the shard lock
    }
    return removed_count;
  }

  // Number of entries, summed shard by shard (exact only when nothing changes meanwhile).
  std::size_t size() const {
    std::size_t n = 0;
    for (const Shard& s : shards_) {
      std::shared_lock lock(s.mutex);
      n += s.map.size();
    }
    return n;
  }
  bool empty() const { return size() == 0; }

 private:
  struct alignas(64) Shard {
    mutable std::shared_mutex mutex;
    Map map;
  };

  template <class R, class M, class F>
  static auto apply(M& map, const K& key, F& fn) {
    auto it = map.find(key);
    if constexpr (std::is_void_v<R>) {
      if (it == map.end()) {
        return false;
      }
      std::invoke(fn, it->second);
      return true;
    } else {
      if (it == map.end()) {
        return std::optional<std::decay_t<R>>();
      }
      return std::optional<std::decay_t<R>>(std::invoke(fn, it->second));
    }
  }

  // The shard comes from the top bits of a multiplied hash: the low bits stay free for the
  // shard's own buckets, so keys of one shard do not crowd into a few buckets.
  std::size_t index_for(const K& key) const {
    if (bits_ == 0) {
      return 0;
    }
    const std::uint64_t h = static_cast<std::uint64_t>(Hash{}(key)) * 0x9E3779B97F4A7C15ULL;
    return static_cast<std::size_t>(h >> (64 - bits_));
  }
  Shard& shard_for(const K& key) { return shards_[index_for(key)]; }
  const Shard& shard_for(const K& key) const { return shards_[index_for(key)]; }

  int bits_;
  std::vector<Shard> shards_;
};

}  // namespace morvi
