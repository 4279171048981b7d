/*
 * Keeps a shared count of buffered bytes near its limit by cancelling a connection when the count
 * grows past it. A BufferTracker turns its read and write counts into one charge, and settle()
 * applies the change in that charge to the budget. Growth that leaves the total over the limit
 * calls the registry's shed(), which compares the queued bytes of the registered sources and
 * cancels the token of the chosen one. The registry holds its sources weakly, so a tracker's life
 * is up to its owner.
 */
#include "sessions/outbound_budget.hpp"

#include <algorithm>
#include <limits>

#include "base/saturating.hpp"
#include "metrics/metrics.hpp"
#include "sessions/shed_choice.hpp"

namespace morvi::sessions {

namespace {

std::uint64_t charge_of(const BufferTracker::Counts& c) {
  // Pending read bytes cost extra only once they pass the largest message read so far. With
  // read_pending 300, read_peak 1000 and write_peak 200 the charge is 1200, and it stays there
  // until pending exceeds 1000.
  return saturating_add(std::max(c.read_pending, c.read_peak), c.write_peak);
}

}  // namespace

OutboundRegistry::OutboundRegistry(Now now) : now_(std::move(now)), base_(now_()) {}

void OutboundRegistry::compact_locked() {
  std::erase_if(entries_, [](const Entry& e) { return e.handle.expired(); });
}

void OutboundRegistry::push(std::weak_ptr<const QueuedBytesSource> handle, CancellationToken token,
                            SourceKey source) {
  std::lock_guard lock(mutex_);
  if (entries_.size() >= compaction_threshold_) {
    compact_locked();
    // Doubling keeps compaction amortised over the pushes.
    compaction_threshold_ = std::max(kInitialCompaction, 2 * entries_.size());
  }
  entries_.push_back(Entry{std::move(handle), std::move(token), source});
}

std::size_t OutboundRegistry::live_entries() {
  std::lock_guard lock(mutex_);
  compact_locked();
  return entries_.size();
}

void OutboundRegistry::shed(std::uint64_t needed, std::string_view reason) {
  const auto elapsed = now_() - base_;
  const std::uint64_t now_ms =
      elapsed.count() < 0
          ? 0
          : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  std::uint64_t next = next_shed_ms_.load(std::memory_order_acquire);
  // A call inside the interval is dropped, not postponed: an overrun then stays until a later
  // growth calls again.
  if (now_ms < next) return;
  // Of concurrent callers only the one that moves the gate runs a pass.
  if (!next_shed_ms_.compare_exchange_strong(next, now_ms + static_cast<std::uint64_t>(kShedInterval.count()),
                                             std::memory_order_acq_rel)) {
    return;
  }

  // Declared before the lock: a source whose owner let go meanwhile is destroyed here,
  // after the registry's mutex is released.
  std::vector<std::shared_ptr<const QueuedBytesSource>> held;
  std::lock_guard lock(mutex_);
  compact_locked();
  std::vector<ShedCandidate> candidates;
  candidates.reserve(entries_.size());
  held.reserve(entries_.size());
  for (const Entry& e : entries_) {
    auto source = e.handle.lock();
    const std::uint64_t q = source ? source->queued_bytes() : 0;
    // An expired source still gets a candidate, with 0 bytes, so that positions in candidates
    // match those in entries_ when the victim is looked up.
    candidates.push_back(ShedCandidate{q, e.token.is_cancelled(), e.source});
    held.push_back(std::move(source));
  }
  if (auto victim = choose_shed_victim(candidates, needed)) {
    // Cancelling lowers no count here; the victim's remaining charge leaves the budget when its
    // tracker is destroyed.
    entries_[*victim].token.cancel();
    metrics::record_rejection(reason);
  }
}

BufferTracker::~BufferTracker() {
  const std::uint64_t charge = charge_.load(std::memory_order_relaxed);
  if (charge > 0) budget_->used.fetch_sub(charge, std::memory_order_acq_rel);
}

void BufferTracker::settle() {
  const std::uint64_t old_charge = charge_.load(std::memory_order_relaxed);
  const std::uint64_t new_charge = charge_of(counts_);
  if (new_charge == old_charge) return;
  // Stored before the shed below, so that the pass sees this tracker at its new size.
  charge_.store(new_charge, std::memory_order_release);
  if (new_charge > old_charge) {
    const std::uint64_t delta = new_charge - old_charge;
    const std::uint64_t before = budget_->used.fetch_add(delta, std::memory_order_acq_rel);
    const std::uint64_t sum = saturating_add(before, delta);
    // With a limit of 1000, 900 in use and a delta of 300, the sum is 1200 and shed is asked for
    // 200.
    if (sum > budget_->limit) budget_->registry.shed(sum - budget_->limit, "buffer_shed");
  } else {
    budget_->used.fetch_sub(old_charge - new_charge, std::memory_order_acq_rel);
  }
}

void BufferTracker::add_read(std::uint64_t n) {
  counts_.read_pending = saturating_add(counts_.read_pending, n);
  settle();
}

void BufferTracker::reset_read() {
  counts_.read_pending = 0;
  settle();
}

void BufferTracker::message_read(std::uint64_t n) {
  // Pending bytes become part of the peak before the single settle, so the charge does not dip in
  // between. With 500 pending, a message of 500 and an old peak of 300, it stays the same.
  counts_.read_pending = 0;
  counts_.read_peak = std::max(counts_.read_peak, n);
  settle();
}

void BufferTracker::message_written(std::uint64_t n) {
  if (n <= counts_.write_peak) return;
  counts_.write_peak = n;
  settle();
}

// Answers from the atomic charge rather than counts_, since a shed pass set off by another tracker
// may call this.
std::uint64_t BufferTracker::queued_bytes() const { return charge_.load(std::memory_order_acquire); }

BufferTracker::Counts BufferTracker::counts() const { return counts_; }

std::shared_ptr<BufferTracker> register_outbound_handle(const std::shared_ptr<BufferBudget>& budget,
                                                        CancellationToken token, SourceKey source) {
  auto tracker = std::make_shared<BufferTracker>(budget);
  budget->registry.push(tracker, std::move(token), source);
  return tracker;
}

}  // namespace morvi::sessions
