/*
 * Decides whether a connection may ask again, checking age, repeats, the count per kind and then
 * the token bucket, and records the ask if it passes. entries_ stays in ask order, which lets trim
 * cut from the front and undo_last look only at the back.
 */
#include "circuits/ask_window.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "metrics/metrics.hpp"

namespace morvi::circuits {

void BlindAskWindow::trim(Instant now) {
  const auto young = std::find_if(entries_.begin(), entries_.end(),
                                  [&](const Entry& e) { return !older_than(now, e.asked_at, kAskMaxAge); });
  entries_.erase(entries_.begin(), young);
}

WindowResult BlindAskWindow::admit(Instant now, std::uint8_t kind, const ByteArray<32>& key, std::uint64_t limit,
                                   const std::optional<BucketSettings>& bucket) {
  trim(now);
  std::uint64_t same_kind = 0;
  for (const Entry& e : entries_) {
    if (e.kind == kind && e.key == key) {
      return WindowResult::Duplicate;
    }
    same_kind += e.kind == kind ? 1 : 0;
  }
  // Checked after the loop, so a repeat is still reported as Duplicate when the window is full.
  if (same_kind >= limit) {
    return WindowResult::Refused;
  }
  if (bucket) {
    // The first bucket passed in fixes capacity and rate for this window's lifetime. Both are at
    // least 1, since a capacity below one token would refuse every ask.
    if (!last_refill_) {
      capacity_ = std::max(1.0, static_cast<double>(bucket->burst));
      refill_per_sec_ = std::max(1.0, static_cast<double>(bucket->refill));
      tokens_ = capacity_;
      last_refill_ = now;
    }
    const double elapsed = std::chrono::duration<double>(elapsed_since(now, *last_refill_)).count();
    // Keeping the later time means an older now cannot make the same interval count twice.
    last_refill_ = std::max(*last_refill_, now);
    double t = tokens_ + elapsed * refill_per_sec_;
    if (std::isnan(t) || t > capacity_) {
      t = capacity_;
    }
    if (t < 1.0) {
      // The fraction is kept on refusal: 0.4 tokens plus half a second at 1 per second gives 0.9,
      // and the next ask builds on that.
      tokens_ = t;
      metrics::record_rejection("blind_ask_rate");
      return WindowResult::Refused;
    }
    tokens_ = t - 1.0;
  }
  entries_.push_back(Entry{kind, key, now});
  return WindowResult::Added;
}

void BlindAskWindow::undo_last(std::uint8_t kind, const ByteArray<32>& key) {
  if (!entries_.empty() && entries_.back().kind == kind && entries_.back().key == key) {
    entries_.pop_back();
  }
}

void BlindAskWindow::remove_matching(std::uint8_t kind, const ByteArray<32>& key) {
  std::erase_if(entries_, [&](const Entry& e) { return e.kind == kind && e.key == key; });
}

}  // namespace morvi::circuits
