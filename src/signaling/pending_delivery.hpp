#pragma once
// PendingDelivery: the items one delivery has taken from an identity's offline queue. They
// stay in the queue's entry (its taken part) until each has been queued to the identity's
// connection, so while the delivery runs or stalls they still count under the caps, expire,
// and go into the queue file; once queued, a message's place passes to an OfflineHold on the
// queued item. Whatever is still taken when the delivery ends, however it ends, goes back in
// front of the queue.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "protocol/ws_message.hpp"
#include "sessions/offline_hold.hpp"
#include "signaling/offline_store.hpp"

namespace morvi::signaling {

class PendingDelivery {
 public:
  PendingDelivery(PendingDelivery&&) noexcept;
  PendingDelivery& operator=(PendingDelivery&& other) noexcept;
  PendingDelivery(const PendingDelivery&) = delete;
  PendingDelivery& operator=(const PendingDelivery&) = delete;
  // Puts back what is still taken.
  ~PendingDelivery();

  // What was taken: its items (messages and knocks) and the byte count of its messages.
  std::size_t items() const;
  std::uint64_t bytes() const;

  // One taken item on its way: the SealedDelivery frame of its payload, its stored time,
  // and, for a message, its place under the caps once it is queued (to go with the queued
  // item).
  struct Send {
    protocol::WsMessage frame;
    std::uint64_t time = 0;
    std::shared_ptr<sessions::OfflineHold> hold;
  };
  // The next taken item in queue order, marked as being sent; none when none is left (sent,
  // or expired meanwhile).
  std::optional<Send> next();
  // The outcome of the send of `send`: queued (the item leaves the queue, its hold counts
  // it), or not (it stays taken and goes back with put_back).
  void sent(const Send& send, bool queued);
  // Puts every item still taken back in front of the identity's queue, in order (its knocks
  // under fresh ids), and logs their number. Returns it.
  std::size_t put_back();

 private:
  struct State;
  explicit PendingDelivery(std::unique_ptr<State> state);
  friend std::optional<PendingDelivery> find_pending_for_identity(OfflineTables& tables, const IdentityTag& tag);

  std::unique_ptr<State> state_;  // its address names this delivery's items in the queue
};

// Salvaged messages going back in front of an identity's queue (the caller holds its shard
// and has counted their bytes). A message that a delivery still holding items had queued
// goes back among that delivery's remaining items, ahead of them: the delivery returns the
// whole run in store order, however its put-back and the salvage interleave. The others go
// in front of the waiting items. queued_by[i] names the delivery that queued items[i]
// (OfflineHold::delivery), nullptr for none.
void file_salvaged_in_front(sessions::OfflineQueue& queue, std::vector<OfflineItem> items,
                            std::span<const void* const> queued_by);

// Takes every waiting item of the identity's queue for one delivery (and its knocks out of
// the knock store's accounting; their places stay counted as taken items). None when nothing
// is waiting. The caller holds the identity's lock.
std::optional<PendingDelivery> find_pending_for_identity(OfflineTables& tables, const IdentityTag& tag);

}  // namespace morvi::signaling
