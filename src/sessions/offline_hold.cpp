#include "sessions/offline_hold.hpp"

#include "sessions/offline_queue.hpp"

namespace morvi::sessions {

OfflineHold::OfflineHold(std::shared_ptr<HeldMessages> held, std::uint64_t cost, bool steady, const void* delivery)
    : held_(std::move(held)), cost_(cost), steady_(steady), delivery_(delivery) {}

OfflineHold::~OfflineHold() {
  if (state_.exchange(State::Done, std::memory_order_acq_rel) != State::Held) return;
  count(false);
  if (held_->used != nullptr) release_offline_bytes(*held_->used, cost_);
}

void OfflineHold::count(bool add) {
  const auto step = [add](std::atomic<std::uint64_t>& n, std::uint64_t by) {
    if (add) {
      n.fetch_add(by, std::memory_order_acq_rel);
    } else {
      n.fetch_sub(by, std::memory_order_acq_rel);
    }
  };
  // Messages last when lowering: a queue whose held count reads 0 has no hold left mid-way.
  if (add) step(held_->messages, 1);
  step(held_->bytes, cost_);
  if (steady_) step(held_->steady, 1);
  if (!add) step(held_->messages, 1);
}

bool OfflineHold::hold() {
  // Counted before the state says Held: a salvage that takes it over at once and settles
  // must find the counts it lowers.
  count(true);
  State expected = State::Sending;
  if (state_.compare_exchange_strong(expected, State::Held, std::memory_order_acq_rel)) return true;
  count(false);
  return false;
}

bool OfflineHold::abandon() {
  State expected = State::Sending;
  return state_.compare_exchange_strong(expected, State::Done, std::memory_order_acq_rel);
}

OfflineHold::State OfflineHold::take_over() { return state_.exchange(State::Done, std::memory_order_acq_rel); }

void OfflineHold::settle() { count(false); }

}  // namespace morvi::sessions
