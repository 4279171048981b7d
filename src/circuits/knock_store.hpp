#pragma once
// The knock store: metadata and accounting of the knocks waiting for offline targets. The
// knock bytes themselves live as knock items in the target's offline queue, so delivery,
// expiry and the queue file treat them like any other item; the store bounds who may fill
// them: a per-asker quota per day, a per-target count, a per-source byte share and a
// relay-wide byte budget. Knocks have no expiry of their own.
//
// Two independent parts, each behind its own short mutex (never held across an await):
//   KnockBook  (knock mutex): records, shares, per-target counts; taken before any shard of
//              the offline queues.
//   QuotaBook  (quota mutex): the asking identities' windows; taken alone.

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>
#include <vector>

#include "base/bytes.hpp"
#include "sessions/keyed_tags.hpp"
#include "sessions/offline_queue.hpp"
#include "sessions/source_key.hpp"

namespace morvi::circuits {

using sessions::IdentityTag;
using sessions::OfflineItem;
using sessions::OfflineQueues;
using sessions::SourceKey;
using KnockInstant = std::chrono::steady_clock::time_point;

inline constexpr std::uint32_t KNOCK_QUOTA = 100;
inline constexpr std::chrono::seconds KNOCK_QUOTA_WINDOW{86'400};
inline constexpr std::uint64_t MAX_KNOCKS_PER_TARGET = 200;
inline constexpr std::size_t QUOTA_CAPACITY = 1'048'576;
inline constexpr std::uint64_t kMinSenderShareBytes = 5120;

// The source of knocks that re-enter the store without a known sender (re-filed after a
// failed delivery, salvaged from a closed connection): they share one sender share between
// them. Knocks restored from the queue file have a source of their own, below.
inline constexpr SourceKey SALVAGED_SOURCE{SourceKey::kKeyed, [] {
                                             ByteArray<32> all_ff{};
                                             all_ff.fill(0xFF);
                                             return all_ff;
                                           }()};

// The source of knocks restored from the queue file at start-up. They stay apart from
// SALVAGED_SOURCE and skip the per-source share (a busy relay's restored knocks would not
// fit one share), while still counting against the per-target cap and the relay-wide budget,
// where live sources win room back from them.
inline constexpr SourceKey RESTORED_SOURCE{SourceKey::kKeyed, [] {
                                             ByteArray<32> all_fe{};
                                             all_fe.fill(0xFE);
                                             return all_fe;
                                           }()};

// Every unkeyed source (tag 0) is one and the same entry of the store's tables.
SourceKey share_key(const SourceKey& source);

struct SourceKeyHash {
  std::size_t operator()(const SourceKey& source) const noexcept;
};

struct KnockRecord {
  IdentityTag target;
  std::uint64_t size = 0;
  std::optional<IdentityTag> sender;  // absent for knocks of SALVAGED_SOURCE
  SourceKey source;
};

struct SenderShare {
  std::uint64_t bytes = 0;
  std::set<std::uint64_t> ids;  // ascending: oldest first
};

// The knock part. Every method expects the caller to hold the knock mutex (KnockStore
// wraps them); methods that take the offline queues lock their shards briefly inside.
class KnockBook {
 public:
  explicit KnockBook(std::uint64_t budget_bytes);

  // Stores knock `knock` for `target`: a newer knock of the same sender for the same target
  // replaces the older in place; otherwise the per-target, sender-share and budget bounds
  // evict other knocks or drop this one ("knock_evicted").
  void insert(const IdentityTag& target, const std::optional<IdentityTag>& sender, Bytes knock, std::uint64_t time,
              OfflineQueues& offline, const SourceKey& source);

  // Removes stored knock `id` and its knock item; counts "knock_evicted". False (nothing
  // counted) when no such knock is stored.
  bool evict(std::uint64_t id, OfflineQueues& offline);

  // Takes knock `id` out of the accounting only; the caller deals with its knock item.
  std::optional<KnockRecord> remove(std::uint64_t id);

  // Files a knock that comes back without a known sender (a delivery's undelivered knock)
  // under a fresh id attributed to SALVAGED_SOURCE; the caller puts its item in the queue.
  // No bound is checked.
  void readmit(const IdentityTag& target, OfflineItem& knock);

  // Ids of every stored knock for `target`, ascending.
  std::vector<std::uint64_t> ids_for_target(const IdentityTag& target) const;
  // The id of the newest knock of `sender` for `target`, if stored.
  std::optional<std::uint64_t> latest_of(const IdentityTag& target, const IdentityTag& sender) const;

  const std::map<std::uint64_t, KnockRecord>& records() const { return records_; }
  std::uint64_t bytes_used() const { return bytes_used_; }
  std::uint64_t budget_bytes() const { return budget_bytes_; }
  std::uint64_t sender_share_bytes() const { return sender_share_bytes_; }
  std::uint64_t count_for_target(const IdentityTag& target) const;
  // The share of a source (nullptr when it holds no knock).
  const SenderShare* share_of(const SourceKey& source) const;
  std::size_t source_count() const { return per_source_.size(); }

 private:
  struct TargetSender {
    IdentityTag target;
    IdentityTag sender;
    bool operator==(const TargetSender&) const = default;
  };
  struct TargetSenderHash {
    std::size_t operator()(const TargetSender& key) const noexcept;
  };

  std::uint64_t take_id();
  void index_knock(const SourceKey& source, std::uint64_t id, std::uint64_t size);
  void release_sender(const SourceKey& source, std::uint64_t id, std::uint64_t size);
  // Step 2 of insert: false when the new knock must be dropped.
  bool make_room_for_target(const IdentityTag& target, const SourceKey& source, OfflineQueues& offline);
  // Step 4 of insert: false when the new knock must be dropped.
  bool make_room_in_budget(const SourceKey& source, std::uint64_t size, OfflineQueues& offline);

  std::map<std::uint64_t, KnockRecord> records_;
  std::unordered_map<TargetSender, std::uint64_t, TargetSenderHash> latest_by_sender_;
  std::unordered_map<IdentityTag, std::uint64_t> per_target_;
  std::unordered_map<SourceKey, SenderShare, SourceKeyHash> per_source_;
  std::uint64_t bytes_used_ = 0;
  std::uint64_t next_id_ = 1;
  std::uint64_t budget_bytes_;
  std::uint64_t sender_share_bytes_;
};

// The quota part: how many knocks each asking identity may leave per window.
class QuotaBook {
 public:
  explicit QuotaBook(std::size_t quota_capacity = QUOTA_CAPACITY);

  // Whether asker may deliver or store one more knock now; counts it when yes. A refusal
  // counts "knock_quota" and uses up nothing.
  bool admit(const IdentityTag& asker, const SourceKey& source, KnockInstant now);
  // Drops every window that started more than KNOCK_QUOTA_WINDOW before now.
  void purge_quota_windows(KnockInstant now);

  std::size_t window_count() const { return windows_.size(); }
  bool has_window(const IdentityTag& asker) const { return windows_.contains(asker); }
  // Length of the source's list of first-seen identities (0 when absent).
  std::size_t attributed_identities(const SourceKey& source) const;

 private:
  struct QuotaWindow {
    KnockInstant started_at;
    std::uint32_t count = 0;
    SourceKey source;
  };

  std::size_t quota_capacity_;
  std::size_t per_source_share_;
  std::unordered_map<IdentityTag, QuotaWindow> windows_;
  std::unordered_map<SourceKey, std::deque<IdentityTag>, SourceKeyHash> attributed_;
};

// The process's store (`ServerState::knocks`): the two books behind their mutexes.
class KnockStore {
 public:
  explicit KnockStore(std::uint64_t knock_budget_bytes, std::size_t quota_capacity = QUOTA_CAPACITY)
      : knocks_(knock_budget_bytes), quota_(quota_capacity) {}
  KnockStore(const KnockStore&) = delete;
  KnockStore& operator=(const KnockStore&) = delete;

  // fn(KnockBook&) under the knock mutex. fn must not suspend or take the quota mutex.
  template <class F>
  decltype(auto) with_knocks(F&& fn) {
    std::lock_guard lock(knock_mutex_);
    return fn(knocks_);
  }
  // fn(QuotaBook&) under the quota mutex, taken alone.
  template <class F>
  decltype(auto) with_quota(F&& fn) {
    std::lock_guard lock(quota_mutex_);
    return fn(quota_);
  }

  bool admit(const IdentityTag& asker, const SourceKey& source, KnockInstant now) {
    return with_quota([&](QuotaBook& q) { return q.admit(asker, source, now); });
  }
  void purge_quota_windows(KnockInstant now) {
    with_quota([&](QuotaBook& q) { q.purge_quota_windows(now); });
  }
  void insert(const IdentityTag& target, const std::optional<IdentityTag>& sender, Bytes knock, std::uint64_t time,
              OfflineQueues& offline, const SourceKey& source) {
    with_knocks([&](KnockBook& k) { k.insert(target, sender, std::move(knock), time, offline, source); });
  }

 private:
  std::mutex knock_mutex_;
  KnockBook knocks_;
  std::mutex quota_mutex_;
  QuotaBook quota_;
};

}  // namespace morvi::circuits
