#pragma once
// A stored message that a delivery has queued to its identity's connection has left the
// offline queue but not the relay: until that connection has written it (or it is dropped,
// or the salvage of that connection files it again) it keeps its place under the identity's
// offline caps and in the relay-wide offline byte count. Otherwise the caps would accept new
// messages in its place while the connection stalls, and the salvage would then have to drop
// it, after the relay had acknowledged it. The hold rides on the queued item, so it ends
// wherever the item ends.

#include <atomic>
#include <cstdint>
#include <memory>

namespace morvi::sessions {

// The messages of one identity that OfflineHolds keep under its caps: counted by the caps
// besides the items of its queue. Shared by the queue's entry and the holds.
struct HeldMessages {
  std::atomic<std::uint64_t> messages{0};
  std::atomic<std::uint64_t> steady{0};  // of them, steady-size records
  std::atomic<std::uint64_t> bytes{0};   // their offline cost
  // The relay-wide offline byte count, which a hold lowers when its message leaves.
  std::atomic<std::uint64_t>* used = nullptr;
  std::shared_ptr<const void> used_owner;  // keeps *used alive as long as a hold needs it

  bool empty() const { return messages.load(std::memory_order_acquire) == 0; }
};

// One message's place under the caps from the moment a delivery starts sending it. Shared by
// the delivery and the queued item; states move only forward, each change decided by one
// atomic step, so the delivery, the writer and the salvage never both act on one message.
class OfflineHold {
 public:
  enum class State : std::uint8_t {
    Sending,  // the delivery's send is under way; the queue still counts the message
    Held,     // queued to the connection; this hold counts it
    Done,     // ended: nothing counted here any more
  };

  // `delivery` names the delivery that queued the message (its taken items carry the same).
  OfflineHold(std::shared_ptr<HeldMessages> held, std::uint64_t cost, bool steady, const void* delivery = nullptr);
  OfflineHold(const OfflineHold&) = delete;
  OfflineHold& operator=(const OfflineHold&) = delete;
  // A Held message leaves the relay: its place and its bytes are free again.
  ~OfflineHold();

  // The delivery queued the message: the hold counts it from now on; the caller takes it
  // out of the queue's own counts in the same step, under the queue's shard lock. False when
  // the salvage took the message over first (the caller then only drops its copy).
  bool hold();
  // The delivery's send failed: the message stays in the queue, the hold ends. False when
  // the salvage took it over first (it had been queued after all).
  bool abandon();
  // The salvage files the message again: ends the hold and answers the state it was in.
  // Held: call settle() once the message is filed, so it is never counted nowhere.
  State take_over();
  void settle();

  std::uint64_t cost() const { return cost_; }
  const void* delivery() const { return delivery_; }
  State state() const { return state_.load(std::memory_order_acquire); }

 private:
  void count(bool add);

  std::shared_ptr<HeldMessages> held_;
  std::uint64_t cost_;
  bool steady_;
  const void* delivery_;
  std::atomic<State> state_{State::Sending};
};

}  // namespace morvi::sessions
