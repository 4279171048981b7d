/*
 * Decides whether a new pending ask may enter the table and keeps the counts that decision rests
 * on. admit runs first and may push out one older ask; insert then stores the ask and accounts it,
 * and the removal methods take it out and forget it. account and forget are the two places that
 * change the per-source sets, the rankings by count and the class totals, and they change them
 * together under the mutex. asks_ and these indexes must describe the same asks, which
 * consistent_for_test checks.
 */
#include "circuits/fair_share.hpp"

#include <algorithm>
#include <limits>

#include "metrics/metrics.hpp"

namespace morvi::circuits {
namespace {

std::uint8_t class_of(const AskKey& key) { return key.kind == AskKey::kBlind ? 1 : 0; }

bool keyed(const SourceKey& s) { return s.tag == SourceKey::kKeyed; }

}  // namespace

FairShareLimits circuit_ask_limits(std::uint64_t max_pending_circuit_targets, std::uint64_t max_pending_per_source,
                                   std::uint8_t reserve_percent) {
  // Example: cap 250 with 30 percent is q = 2 and r = 50, so the reserve is 2 * 30 + 50 * 30 / 100
  // = 75 and the threshold 175.
  const std::uint64_t cap = max_pending_circuit_targets;
  // floor(cap * p / 100) without the product overflowing: cap = 100q + r.
  const std::uint64_t reserve = (cap / 100) * reserve_percent + (cap % 100) * reserve_percent / 100;
  const std::uint64_t threshold = cap > reserve ? cap - reserve : 0;
  return {cap, max_pending_per_source, std::max<std::uint64_t>(threshold, 1)};
}

// Looks up the digest without testing the tag, so callers first make sure the source is keyed.
std::uint64_t FairShare::class_count(const SourceKey& source, std::uint8_t cls) const {
  auto it = sources_.find(source.digest);
  return it == sources_.end() ? 0 : it->second.sets[cls].size();
}

void FairShare::adjust_total(std::uint8_t cls, std::int64_t delta) {
  std::uint64_t& total = totals_[cls];
  if (delta > 0) {
    total = total == std::numeric_limits<std::uint64_t>::max() ? total : total + 1;
  } else if (delta < 0) {
    total = total == 0 ? 0 : total - 1;
  }
}

// The rankings are sets of (count, key), so a changed count means erasing the old pair and
// inserting a new one. Zero is not stored, so the last element is a source with at least one ask.
// When a source with 2 circuit asks and 1 blinded ask gains a blinded one, it goes from 3 to 4 in
// by_total_ and from 1 to 2 in by_blind_.
void FairShare::rerank(const ByteArray<32>& key, std::uint64_t old_n, std::uint64_t new_n, std::uint64_t old_m,
                       std::uint64_t new_m) {
  if (old_n != new_n) {
    if (old_n != 0) {
      by_total_.erase({old_n, key});
    }
    if (new_n != 0) {
      by_total_.insert({new_n, key});
    }
  }
  if (old_m != new_m) {
    if (old_m != 0) {
      by_blind_.erase({old_m, key});
    }
    if (new_m != 0) {
      by_blind_.insert({new_m, key});
    }
  }
}

void FairShare::account(const AskKey& key, Instant asked_at, const SourceKey& source) {
  const std::uint8_t cls = class_of(key);
  bool inserted;
  if (keyed(source)) {
    SourceAsks& sa = sources_[source.digest];
    // The sizes are read before the insert, since rerank needs the old counts to find the stored
    // pairs.
    const std::uint64_t old_n = sa.sets[0].size() + sa.sets[1].size();
    const std::uint64_t old_m = sa.sets[1].size();
    inserted = sa.sets[cls].insert({asked_at, key}).second;
    rerank(source.digest, old_n, sa.sets[0].size() + sa.sets[1].size(), old_m, sa.sets[1].size());
  } else {
    inserted = unkeyed_[cls].insert({asked_at, key}).second;
  }
  if (inserted) {
    adjust_total(cls, +1);
  }
}

// Finds the entry by its time and key together, so asked_at and source must be those the ask was
// accounted with; with others nothing is erased and the totals stay.
void FairShare::forget(const AskKey& key, Instant asked_at, const SourceKey& source) {
  const std::uint8_t cls = class_of(key);
  bool erased;
  if (keyed(source)) {
    auto it = sources_.find(source.digest);
    if (it == sources_.end()) {
      return;
    }
    SourceAsks& sa = it->second;
    const std::uint64_t old_n = sa.sets[0].size() + sa.sets[1].size();
    const std::uint64_t old_m = sa.sets[1].size();
    erased = sa.sets[cls].erase({asked_at, key}) != 0;
    rerank(source.digest, old_n, sa.sets[0].size() + sa.sets[1].size(), old_m, sa.sets[1].size());
    // Done after rerank, because `sa` lives inside the map entry erased here. Sources with no asks
    // left are dropped, so sources_ does not grow with past sources.
    if (sa.sets[0].empty() && sa.sets[1].empty()) {
      sources_.erase(it);
    }
  } else {
    erased = unkeyed_[cls].erase({asked_at, key}) != 0;
  }
  if (erased) {
    adjust_total(cls, -1);
  }
}

// The source's own cap is tested before the evicting branches, so a keyed source at its cap cannot
// push out another ask.
AdmitOutcome FairShare::admit(std::uint8_t ask_class, const SourceKey& source, const FairShareLimits& limits) {
  const std::uint8_t cls = ask_class == 1 ? 1 : 0;
  std::lock_guard lock(mutex_);
  if (keyed(source) && class_count(source, cls) >= limits.per_source_cap) {
    return AdmitOutcome::SourceFull;
  }
  if (cls == 1 && totals_[1] >= limits.threshold) {
    // Blinded asks past the threshold only displace other blinded asks, full table or not.
    if (!keyed(source) || by_blind_.empty()) {
      return AdmitOutcome::TableFull;
    }
    const auto& [m, heaviest] = *by_blind_.rbegin();
    // With 1 against 3 an eviction ends at 2 and 2; with 1 against 2 the two sources would merely
    // swap counts, so the ask is refused. The rule also keeps a source from displacing its own
    // asks.
    if (m <= class_count(source, 1) + 1) {
      return AdmitOutcome::TableFull;
    }
    // The SourceKey holds a copy of the digest, needed because `heaviest` refers into by_blind_,
    // whose pair the eviction erases.
    return evict_oldest(SourceKey{SourceKey::kKeyed, heaviest}, EvictScope::BlindOnly);
  }
  if (asks_.size() < limits.cap) {
    return AdmitOutcome::Admitted;
  }
  const std::uint64_t reserve = limits.cap > limits.threshold ? limits.cap - limits.threshold : 0;
  // With cap 100 and threshold 80 the reserve is 20: in a full table, a circuit ask arriving while
  // 15 are stored takes a blinded ask's place.
  if (cls == 0 && totals_[0] < reserve) {
    // Circuit asks below their reserve take a blinded ask's place, whatever their source.
    if (by_blind_.empty()) {
      return evict_oldest(SourceKey{}, EvictScope::BlindOnly);
    }
    return evict_oldest(SourceKey{SourceKey::kKeyed, by_blind_.rbegin()->second}, EvictScope::BlindOnly);
  }
  if (!keyed(source) || by_total_.empty()) {
    return AdmitOutcome::TableFull;
  }
  const auto& [n, heaviest] = *by_total_.rbegin();
  if (n <= class_count(source, 0) + class_count(source, 1) + 1) {
    return AdmitOutcome::TableFull;
  }
  return evict_oldest(SourceKey{SourceKey::kKeyed, heaviest}, EvictScope::EitherClass);
}

// The caller holds the mutex. The sets are ordered by time, so their first element is the oldest
// ask. Admitted here means one place was freed; admit passes that on as its own answer.
AdmitOutcome FairShare::evict_oldest(const SourceKey& source, EvictScope scope) {
  const std::set<Entry>* circuit_set;
  const std::set<Entry>* blind_set;
  if (keyed(source)) {
    auto it = sources_.find(source.digest);
    if (it == sources_.end()) {
      return AdmitOutcome::TableFull;
    }
    circuit_set = &it->second.sets[0];
    blind_set = &it->second.sets[1];
  } else {
    circuit_set = &unkeyed_[0];
    blind_set = &unkeyed_[1];
  }
  // A copy, because forget erases the set element it came from.
  std::optional<Entry> victim;
  if (!blind_set->empty()) {
    victim = *blind_set->begin();
  }
  if (scope == EvictScope::EitherClass && !circuit_set->empty() &&
      (!victim || *circuit_set->begin() < *victim)) {
    victim = *circuit_set->begin();  // equal times: the circuit ask, its kind byte being smaller
  }
  if (!victim) {
    return AdmitOutcome::TableFull;
  }
  std::optional<PendingAsk> removed = asks_.remove(victim->second);
  if (!removed) {
    // A set element without its entry: repair the accounting and refuse this once.
    forget(victim->second, victim->first, source);
    return AdmitOutcome::TableFull;
  }
  forget(victim->second, removed->asked_at, removed->source);
  metrics::record_rejection("pending_evicted");
  return AdmitOutcome::Admitted;
}

std::optional<PendingAsk> FairShare::insert(const AskKey& key, PendingAsk ask) {
  const Instant asked_at = ask.asked_at;
  const SourceKey source = ask.source;
  std::lock_guard lock(mutex_);
  std::optional<PendingAsk> old = asks_.insert(key, std::move(ask));
  // The old ask is forgotten before the new one is accounted. If both have the same time and
  // source they are the same set entry, and the other order would erase what was just added.
  if (old) {
    forget(key, old->asked_at, old->source);
  }
  account(key, asked_at, source);
  return old;
}

// pred runs with the mutex held, so it must not call a method that takes it.
std::optional<PendingAsk> FairShare::remove_if(const AskKey& key, const std::function<bool(const PendingAsk&)>& pred) {
  std::lock_guard lock(mutex_);
  std::optional<PendingAsk> removed = asks_.remove_if(key, pred);
  if (removed) {
    forget(key, removed->asked_at, removed->source);
  }
  return removed;
}

std::optional<std::pair<AskKey, PendingAsk>> FairShare::remove_circuit_ask(const PairTag& tag) {
  const AskKey key = AskKey::pair(tag);
  auto removed = remove_if(key, [](const PendingAsk&) { return true; });
  if (!removed) {
    return std::nullopt;
  }
  return std::make_pair(key, std::move(*removed));
}

std::optional<std::pair<AskKey, PendingAsk>> FairShare::remove_blind(const BlindTag& tag) {
  const AskKey key = AskKey::blind(tag);
  auto removed = remove_if(key, [](const PendingAsk&) { return true; });
  if (!removed) {
    return std::nullopt;
  }
  return std::make_pair(key, std::move(*removed));
}

void FairShare::forget_pending_if_gone(const BlindTag& tag, const ClientId& client, bool still_registered) {
  if (still_registered) {
    return;
  }
  (void)remove_if(AskKey::blind(tag), [&](const PendingAsk& ask) { return ask.client_id == client; });
}

std::uint64_t FairShare::circuit_total_for_test() const {
  std::lock_guard lock(mutex_);
  return totals_[0];
}

std::uint64_t FairShare::blind_total_for_test() const {
  std::lock_guard lock(mutex_);
  return totals_[1];
}

std::size_t FairShare::source_count_for_test() const {
  std::lock_guard lock(mutex_);
  return sources_.size();
}

std::size_t FairShare::unkeyed_count_for_test() const {
  std::lock_guard lock(mutex_);
  return unkeyed_[0].size() + unkeyed_[1].size();
}

bool FairShare::consistent_for_test() const {
  std::lock_guard lock(mutex_);
  bool ok = true;
  std::size_t entries = 0;
  std::uint64_t per_class[2] = {0, 0};
  asks_.for_each([&](const AskKey& key, const PendingAsk& ask) {
    ++entries;
    const std::uint8_t cls = class_of(key);
    ++per_class[cls];
    const Entry e{ask.asked_at, key};
    if (keyed(ask.source)) {
      auto it = sources_.find(ask.source.digest);
      ok = ok && it != sources_.end() && it->second.sets[cls].contains(e);
    } else {
      ok = ok && unkeyed_[cls].contains(e);
    }
  });
  std::size_t indexed = unkeyed_[0].size() + unkeyed_[1].size();
  std::size_t ranked_total = 0;
  std::size_t ranked_blind = 0;
  for (const auto& [key, sa] : sources_) {
    const std::uint64_t n = sa.sets[0].size() + sa.sets[1].size();
    const std::uint64_t m = sa.sets[1].size();
    indexed += n;
    ok = ok && n != 0 && by_total_.contains({n, key});
    ++ranked_total;
    if (m != 0) {
      ok = ok && by_blind_.contains({m, key});
      ++ranked_blind;
    }
  }
  // Every stored ask was looked up in its set above; equal counts then prove that the sets hold
  // nothing more. The same argument covers the two rankings.
  ok = ok && indexed == entries && ranked_total == by_total_.size() && ranked_blind == by_blind_.size();
  ok = ok && per_class[0] == totals_[0] && per_class[1] == totals_[1];
  return ok;
}

}  // namespace morvi::circuits
