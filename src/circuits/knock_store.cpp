/*
 * Keeps account of the knocks waiting in the offline queues and limits how many asks an identity
 * may make. The queue holds the payload; KnockBook holds a record under the same id and, beside
 * the records, the bytes and ids per source, the count per target and the latest id per target and
 * sender. A knock that replaces no older one passes the target's limit, the source's share and the
 * total budget in turn, with evict taking away record and queue item together. QuotaBook stands
 * apart: its admit counts asks per identity in time windows.
 */
#include "circuits/knock_store.hpp"

#include <cstring>
#include <limits>
#include <utility>

#include "base/panic.hpp"
#include "metrics/metrics.hpp"

namespace morvi::circuits {
namespace {

std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

// A window exactly KNOCK_QUOTA_WINDOW old is still open.
bool quota_window_expired(KnockInstant started_at, KnockInstant now) {
  // A clock reading earlier than the window's start counts as no time elapsed.
  return now > started_at && now - started_at > KNOCK_QUOTA_WINDOW;
}

}  // namespace

// Unkeyed sources are pooled under one key, so they share one holding in per_source_ and in
// attributed_.
SourceKey share_key(const SourceKey& source) {
  return source.tag == SourceKey::kKeyed ? source : SourceKey{};
}

std::size_t SourceKeyHash::operator()(const SourceKey& source) const noexcept {
  std::size_t h;
  std::memcpy(&h, source.digest.data(), sizeof h);
  return h ^ source.tag;
}

// The multiplier makes the two halves unequal: with a plain XOR, a target equal to its sender
// would hash to 0 and swapped pairs would collide.
std::size_t KnockBook::TargetSenderHash::operator()(const TargetSender& key) const noexcept {
  const std::size_t a = std::hash<IdentityTag>{}(key.target);
  const std::size_t b = std::hash<IdentityTag>{}(key.sender);
  return a ^ (b * 0x9E3779B97F4A7C15ULL);
}

KnockBook::KnockBook(std::uint64_t budget_bytes)
    : budget_bytes_(budget_bytes),
      sender_share_bytes_(budget_bytes / 16 > kMinSenderShareBytes ? budget_bytes / 16 : kMinSenderShareBytes) {}

// Ids rise and are not reused, so the smallest id is the oldest knock; the eviction choices below
// rely on that.
std::uint64_t KnockBook::take_id() {
  if (next_id_ == std::numeric_limits<std::uint64_t>::max()) {
    panic("knock id counter overflow");
  }
  return next_id_++;
}

void KnockBook::index_knock(const SourceKey& source, std::uint64_t id, std::uint64_t size) {
  SenderShare& share = per_source_[share_key(source)];
  if (share.bytes > std::numeric_limits<std::uint64_t>::max() - size) {
    panic("knock share byte count overflow");
  }
  share.bytes += size;
  share.ids.insert(id);
}

void KnockBook::release_sender(const SourceKey& source, std::uint64_t id, std::uint64_t size) {
  auto it = per_source_.find(share_key(source));
  if (it == per_source_.end()) {
    return;
  }
  it->second.bytes = saturating_sub(it->second.bytes, size);
  it->second.ids.erase(id);
  // A share without ids must not stay: make_room_in_budget reads the first id of the shares it
  // meets.
  if (it->second.ids.empty()) {
    per_source_.erase(it);
  }
}

// Takes the knock out of the book alone; the queue item is the caller's to remove, as evict does.
std::optional<KnockRecord> KnockBook::remove(std::uint64_t id) {
  auto node = records_.extract(id);
  if (node.empty()) {
    return std::nullopt;
  }
  KnockRecord record = std::move(node.mapped());
  release_sender(record.source, id, record.size);
  bytes_used_ = saturating_sub(bytes_used_, record.size);
  if (auto t = per_target_.find(record.target); t != per_target_.end()) {
    if (t->second <= 1) {
      per_target_.erase(t);
    } else {
      --t->second;
    }
  }
  if (record.sender) {
    auto l = latest_by_sender_.find(TargetSender{record.target, *record.sender});
    if (l != latest_by_sender_.end() && l->second == id) {
      latest_by_sender_.erase(l);
    }
  }
  return record;
}

bool KnockBook::evict(std::uint64_t id, OfflineQueues& offline) {
  std::optional<KnockRecord> record = remove(id);
  if (!record) {
    return false;
  }
  std::optional<OfflineItem> taken;  // its bytes are freed after the shard lock is released
  offline.with(record->target, [&](sessions::OfflineQueue& queue) {
    for (auto it = queue.items.begin(); it != queue.items.end(); ++it) {
      if (it->knock && it->id == id) {
        taken.emplace(std::move(*it));
        queue.items.erase(it);
        return;
      }
    }
  });
  offline.remove_if(record->target, sessions::is_unused);
  metrics::record_rejection("knock_evicted");
  return true;
}

std::uint64_t KnockBook::count_for_target(const IdentityTag& target) const {
  auto it = per_target_.find(target);
  return it == per_target_.end() ? 0 : it->second;
}

const SenderShare* KnockBook::share_of(const SourceKey& source) const {
  auto it = per_source_.find(share_key(source));
  return it == per_source_.end() ? nullptr : &it->second;
}

std::vector<std::uint64_t> KnockBook::ids_for_target(const IdentityTag& target) const {
  std::vector<std::uint64_t> ids;
  for (const auto& [id, record] : records_) {
    if (record.target == target) {
      ids.push_back(id);
    }
  }
  return ids;
}

std::optional<std::uint64_t> KnockBook::latest_of(const IdentityTag& target, const IdentityTag& sender) const {
  auto it = latest_by_sender_.find(TargetSender{target, sender});
  if (it == latest_by_sender_.end()) {
    return std::nullopt;
  }
  return it->second;
}

// One knock has to go for the new one, and it comes from whoever holds clearly more for this
// target. If the asking source has 2, another with 4 loses its oldest, since 4 > 2 + 1; if the
// other has 3, the asking source loses its own oldest. A source with none yet takes from one
// holding at least two. When the others hold one knock each, nothing is evicted and the newcomer
// is refused.
bool KnockBook::make_room_for_target(const IdentityTag& target, const SourceKey& source, OfflineQueues& offline) {
  struct Holding {
    std::uint64_t count = 0;
    std::uint64_t oldest = 0;
  };
  std::unordered_map<SourceKey, Holding, SourceKeyHash> holdings;
  for (const auto& [id, record] : records_) {
    if (record.target != target) {
      continue;
    }
    Holding& h = holdings[share_key(record.source)];
    if (h.count++ == 0) {
      h.oldest = id;  // records_ is walked in id order
    }
  }
  const SourceKey own = share_key(source);
  const Holding own_holding = holdings.contains(own) ? holdings[own] : Holding{};
  const Holding* heaviest = nullptr;
  for (const auto& [key, h] : holdings) {
    if (key == own) {
      continue;
    }
    if (heaviest == nullptr || h.count > heaviest->count ||
        (h.count == heaviest->count && h.oldest < heaviest->oldest)) {
      heaviest = &h;
    }
  }
  const std::uint64_t n = own_holding.count;
  if (n > 0) {
    evict(heaviest != nullptr && heaviest->count > n + 1 ? heaviest->oldest : own_holding.oldest, offline);
    return true;
  }
  if (heaviest != nullptr && heaviest->count > 1) {
    evict(heaviest->oldest, offline);
    return true;
  }
  return false;
}

bool KnockBook::make_room_in_budget(const SourceKey& source, std::uint64_t size, OfflineQueues& offline) {
  const SourceKey own = share_key(source);
  // The first test guards the subtraction in the second. A pass evicts one knock, and the next
  // looks the shares up afresh, because evict may erase a share and leave the pointers dangling.
  while (bytes_used_ > budget_bytes_ || budget_bytes_ - bytes_used_ < size) {
    const SenderShare* own_share = share_of(own);
    const SenderShare* largest = nullptr;
    for (const auto& [key, share] : per_source_) {
      if (key == own) {
        continue;
      }
      if (largest == nullptr || share.bytes > largest->bytes ||
          (share.bytes == largest->bytes && *share.ids.begin() < *largest->ids.begin())) {
        largest = &share;
      }
    }
    if (largest == nullptr && own_share == nullptr) {
      return false;
    }
    // Counts the asking source as if the new knock were already stored. Holding 100 bytes and
    // adding 50, it takes from another source that has more than 150, and otherwise gives up its
    // own oldest.
    const bool take_other =
        largest != nullptr && (own_share == nullptr || largest->bytes > own_share->bytes + size);
    evict(take_other ? *largest->ids.begin() : *own_share->ids.begin(), offline);
  }
  return true;
}

void KnockBook::insert(const IdentityTag& target, const std::optional<IdentityTag>& sender, Bytes knock,
                       std::uint64_t time, OfflineQueues& offline, const SourceKey& source) {
  const std::uint64_t size = knock.size();

  if (sender) {
    // A newer knock from the same sender to the same target takes over the old one's queue item in
    // place, so neither the target's count nor the queue grows. It gets a new id and so counts as
    // the youngest for eviction.
    if (auto latest = latest_by_sender_.find(TargetSender{target, *sender}); latest != latest_by_sender_.end()) {
      const std::uint64_t old_id = latest->second;
      const std::uint64_t new_id = take_id();
      const bool replaced = offline
                                .with(target,
                                      [&](sessions::OfflineQueue& queue) {
                                        for (OfflineItem& item : queue.items) {
                                          if (item.knock && item.id == old_id) {
                                            item.payload = std::move(knock);
                                            item.time = time;
                                            item.id = new_id;
                                            return true;
                                          }
                                        }
                                        return false;
                                      })
                                .value_or(false);
      if (replaced) {
        auto node = records_.extract(old_id);
        // latest_by_sender_ names ids that have a record, so the node is not empty.
        KnockRecord record = std::move(node.mapped());
        // Released under the old source and indexed under the new one, as the two asks may have
        // come from different sources.
        release_sender(record.source, old_id, record.size);
        bytes_used_ = saturating_sub(bytes_used_, record.size) + size;
        record.size = size;
        record.source = source;
        records_.emplace(new_id, std::move(record));
        index_knock(source, new_id, size);
        latest_by_sender_[TargetSender{target, *sender}] = new_id;
        return;
      }
      // The old item left the queue (taken for delivery): the old knock goes, the new one
      // is stored like any other; the id already taken stays unused.
      remove(old_id);
    }
  }

  if (count_for_target(target) >= MAX_KNOCKS_PER_TARGET && !make_room_for_target(target, source, offline)) {
    metrics::record_rejection("knock_evicted");
    return;
  }

  // RESTORED_SOURCE and unkeyed sources are exempt from this limit. The share is looked up again
  // after an eviction; when its last knock goes the loop ends, so one knock larger than the share
  // still passes.
  if (source.tag == SourceKey::kKeyed && !(source == RESTORED_SOURCE)) {
    for (const SenderShare* share = share_of(source);
         share != nullptr && share->bytes + size > sender_share_bytes_; share = share_of(source)) {
      evict(*share->ids.begin(), offline);
    }
  }

  if (!make_room_in_budget(source, size, offline)) {
    metrics::record_rejection("knock_evicted");
    return;
  }

  const std::uint64_t id = take_id();
  offline.with_or_insert(
      target, [] { return sessions::OfflineQueue{}; },
      [&](sessions::OfflineQueue& queue) {
        queue.items.push_back(OfflineItem{std::move(knock), time, id, true});
      });
  records_.emplace(id, KnockRecord{target, size, sender, source});
  index_knock(source, id, size);
  if (sender) {
    latest_by_sender_[TargetSender{target, *sender}] = id;
  }
  ++per_target_[target];
  bytes_used_ += size;
}

// Books an item the caller already has, giving it a new id and applying none of the limits. With
// no sender recorded, a later knock cannot replace it in place.
void KnockBook::readmit(const IdentityTag& target, OfflineItem& knock) {
  knock.id = take_id();
  const std::uint64_t size = knock.payload.size();
  records_.emplace(knock.id, KnockRecord{target, size, std::nullopt, SALVAGED_SOURCE});
  index_knock(SALVAGED_SOURCE, knock.id, size);
  ++per_target_[target];
  bytes_used_ += size;
}

// The share is at least 1, so a small capacity such as 8, where 8 / 16 is 0, still lets a source
// open a window.
QuotaBook::QuotaBook(std::size_t quota_capacity)
    : quota_capacity_(quota_capacity), per_source_share_(quota_capacity / 16 > 0 ? quota_capacity / 16 : 1) {}

std::size_t QuotaBook::attributed_identities(const SourceKey& source) const {
  auto it = attributed_.find(share_key(source));
  return it == attributed_.end() ? 0 : it->second.size();
}

// Scans the whole table, so admit calls it only when a limit is reached. Attributions follow the
// windows: an identity listed without a window would go on using up its source's share.
void QuotaBook::purge_quota_windows(KnockInstant now) {
  const std::size_t before = windows_.size();
  std::erase_if(windows_, [&](const auto& entry) { return quota_window_expired(entry.second.started_at, now); });
  if (windows_.size() == before) {
    return;
  }
  for (auto it = attributed_.begin(); it != attributed_.end();) {
    std::erase_if(it->second, [&](const IdentityTag& identity) { return !windows_.contains(identity); });
    it = it->second.empty() ? attributed_.erase(it) : std::next(it);
  }
}

bool QuotaBook::admit(const IdentityTag& asker, const SourceKey& source, KnockInstant now) {
  auto refuse = [] {
    metrics::record_rejection("knock_quota");
    return false;
  };
  auto it = windows_.find(asker);
  if (it == windows_.end()) {
    if (source.tag == SourceKey::kKeyed && attributed_identities(source) >= per_source_share_) {
      purge_quota_windows(now);
      if (attributed_identities(source) >= per_source_share_) {
        return refuse();
      }
    }
    if (windows_.size() >= quota_capacity_) {
      purge_quota_windows(now);
      // Still full after the purge: the source with the most identities loses its earliest one,
      // whose count is forgotten with its window. Window and attribution go together.
      while (windows_.size() >= quota_capacity_) {
        auto longest = attributed_.end();
        for (auto a = attributed_.begin(); a != attributed_.end(); ++a) {
          if (longest == attributed_.end() || a->second.size() > longest->second.size()) {
            longest = a;
          }
        }
        if (longest == attributed_.end()) {
          return refuse();
        }
        windows_.erase(longest->second.front());
        longest->second.pop_front();
        if (longest->second.empty()) {
          attributed_.erase(longest);
        }
      }
    }
    // The attribution stays with the source that opened the window, even if the identity later
    // asks from another.
    it = windows_.emplace(asker, QuotaWindow{now, 0, source}).first;
    attributed_[share_key(source)].push_back(asker);
  }
  QuotaWindow& window = it->second;
  if (quota_window_expired(window.started_at, now)) {
    window.count = 0;
    window.started_at = now;
  }
  // With a quota of 3, the first three asks raise the count to 3 and the fourth is refused;
  // refusals do not add to the count.
  if (window.count >= KNOCK_QUOTA) {
    return refuse();
  }
  ++window.count;
  return true;
}

}  // namespace morvi::circuits
