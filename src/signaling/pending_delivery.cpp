/*
 * Carries an identity's waiting offline items through a delivery while they remain in the queue's
 * entry. find_pending_for_identity shifts them from `items` to `taken`, next hands out the first
 * one, sent settles it, and put_back returns the rest to the front. Taken items are tied to their
 * delivery by the address of its State, so moving a PendingDelivery moves only the pointer and the
 * tie holds. The entry is looked up again by tag at every step, since it can change between calls.
 */
#include "signaling/pending_delivery.hpp"

#include <algorithm>
#include <iterator>
#include <vector>

#include "base/log.hpp"
#include "signaling/replies.hpp"

namespace morvi::signaling {

using sessions::OfflineHold;
using sessions::OfflineQueue;
using sessions::TakenItem;

// `items` and `bytes` record what was taken at the start and do not shrink as items are sent or
// expire.
struct PendingDelivery::State {
  OfflineTables tables;
  IdentityTag tag;
  std::size_t items = 0;
  std::uint64_t bytes = 0;
};

namespace {

// The first item of `delivery` still taken in `queue` (its items keep their order).
std::vector<TakenItem>::iterator first_of(OfflineQueue& queue, const void* delivery) {
  // The delivery pointer is only compared, never followed.
  return std::find_if(queue.taken.begin(), queue.taken.end(),
                      [delivery](const TakenItem& t) { return t.delivery == delivery; });
}

}  // namespace

PendingDelivery::PendingDelivery(std::unique_ptr<State> state) : state_(std::move(state)) {}

// The moved-from object is left with a null state, so its destructor puts nothing back.
PendingDelivery::PendingDelivery(PendingDelivery&&) noexcept = default;

PendingDelivery& PendingDelivery::operator=(PendingDelivery&& other) noexcept {
  if (this != &other) {
    // The items held so far must go back before the state is replaced, or they would stay in
    // `taken` with no delivery left to return them.
    if (state_) put_back();
    state_ = std::move(other.state_);
  }
  return *this;
}

PendingDelivery::~PendingDelivery() {
  if (state_) put_back();
}

std::size_t PendingDelivery::items() const { return state_ ? state_->items : 0; }
std::uint64_t PendingDelivery::bytes() const { return state_ ? state_->bytes : 0; }

// The first taken item is chosen even if it is already marked as sending, so each send must be
// settled with sent before the next call. After a send that was not queued, the same item would be
// handed out again.
std::optional<PendingDelivery::Send> PendingDelivery::next() {
  if (!state_) return std::nullopt;
  const void* self = state_.get();
  OfflineTables& tables = state_->tables;
  // The inner none means that nothing is left to send, the outer one that the identity has no
  // entry; value_or folds both into one.
  return tables.queues
      .with(state_->tag,
            [&](OfflineQueue& queue) -> std::optional<Send> {
              auto it = first_of(queue, self);
              if (it == queue.taken.end()) return std::nullopt;
              it->sending = true;
              Send send{sealed_delivery_frame(it->item.payload), it->item.time, nullptr};
              // A knock gets no hold, so a null hold on an item being sent marks it as a knock.
              if (!it->item.knock) {
                send.hold = std::make_shared<OfflineHold>(held_counts(queue, tables), sessions::offline_cost(it->item),
                                                          it->item.payload.size() == sessions::kSteadySizeRecordBytes,
                                                          self);
                it->hold = send.hold;
              }
              return send;
            })
      .value_or(std::nullopt);
}

void PendingDelivery::sent(const Send& send, bool queued) {
  if (!state_) return;
  const void* self = state_.get();
  OfflineTables& tables = state_->tables;
  std::optional<TakenItem> gone;  // freed after the shard lock is released
  tables.queues.with(state_->tag, [&](OfflineQueue& queue) {
    // A message is recognised by the hold made for this send. A knock has null on both sides, so
    // the delivery and the sending mark pick it out.
    auto it = std::find_if(queue.taken.begin(), queue.taken.end(), [&](const TakenItem& t) {
      return t.delivery == self && t.sending && t.hold == send.hold;
    });
    if (it == queue.taken.end()) return;
    bool stays = false;
    if (!queued) {
      // Not queued: it goes back with the rest, unless the salvage of the connection filed
      // it, in which case it was queued after all and the salvage's copy is the one kept.
      stays = !it->hold || it->hold->abandon();
    } else if (it->hold) {
      // Queued: from here its hold counts it, or the salvage's copy does.
      (void)it->hold->hold();
    }
    if (stays) {
      it->sending = false;
      it->hold.reset();
      return;
    }
    const std::uint64_t cost = sessions::offline_cost(it->item);
    // The queue stops counting the item, whose place has passed to its hold or to the salvage's
    // copy. The subtraction stops at zero because the count is unsigned: 100 less a cost of 120
    // gives 0, not a huge number.
    queue.bytes = queue.bytes > cost ? queue.bytes - cost : 0;
    gone.emplace(std::move(*it));
    queue.taken.erase(it);
  });
  if (gone) tables.queues.remove_if(state_->tag, sessions::is_unused);
}

// Ends the delivery: the state is dropped, so a second call returns 0 and the destructor has
// nothing left to do.
std::size_t PendingDelivery::put_back() {
  if (!state_) return 0;
  const void* self = state_.get();
  OfflineTables& tables = state_->tables;
  std::size_t returned = 0;
  std::vector<TakenItem> gone;  // freed after the locks are released
  // The knock book is entered before the queue, in the same order as in find_pending_for_identity;
  // opposite orders could deadlock.
  tables.knocks.with_knocks([&](circuits::KnockBook& book) {
    tables.queues.with(state_->tag, [&](OfflineQueue& queue) {
      std::vector<OfflineItem> back;
      for (auto it = queue.taken.begin(); it != queue.taken.end();) {
        if (it->delivery != self) {
          ++it;
          continue;
        }
        // A send still under way here means the delivery ended inside it; whether the item
        // reached the connection is unknown, so it is kept, unless the salvage filed it.
        if (it->sending && it->hold && !it->hold->abandon()) {
          const std::uint64_t cost = sessions::offline_cost(it->item);
          queue.bytes = queue.bytes > cost ? queue.bytes - cost : 0;
          gone.push_back(std::move(*it));
        } else {
          // Taking the knock removed it from the book, so it has to be entered again before it
          // waits in the queue.
          if (it->item.knock) book.readmit(state_->tag, it->item);
          // queue.bytes is left alone, because the item went on being counted while it was taken.
          back.push_back(std::move(it->item));
        }
        it = queue.taken.erase(it);
      }
      returned = back.size();
      if (back.empty()) return;
      // In front of everything, salvaged items included: these were stored before them.
      back.insert(back.end(), std::make_move_iterator(queue.items.begin()), std::make_move_iterator(queue.items.end()));
      queue.items = std::move(back);
    });
  });
  tables.queues.remove_if(state_->tag, sessions::is_unused);
  if (returned > 0) MORVI_LOG_DEBUG(log_target::kSignaling, "Re-queueing {} undelivered offline items", returned);
  // `self` and `tables` point to or into the state, so it is released last.
  state_.reset();
  return returned;
}

// Sorts the messages into one run per delivery and a remainder. Say a delivery still holds C, the
// salvage brings A and B from that delivery and X from none, and D is waiting: `taken` becomes A,
// B, C and `items` becomes X, D.
void file_salvaged_in_front(OfflineQueue& queue, std::vector<OfflineItem> items,
                            std::span<const void* const> queued_by) {
  struct Run {
    const void* delivery;
    bool running;  // decided before anything is inserted: it still has items taken
    std::vector<OfflineItem> items;
  };
  std::vector<Run> runs;  // one per delivery met, rarely more than one
  std::vector<OfflineItem> front;
  for (std::size_t i = 0; i < items.size(); ++i) {
    // A `queued_by` shorter than `items` is tolerated: the messages beyond its end count as queued
    // by no delivery.
    const void* delivery = i < queued_by.size() ? queued_by[i] : nullptr;
    if (delivery == nullptr) {
      front.push_back(std::move(items[i]));
      continue;
    }
    auto run = std::find_if(runs.begin(), runs.end(), [&](const Run& r) { return r.delivery == delivery; });
    if (run == runs.end()) {
      run = runs.insert(runs.end(), Run{delivery, first_of(queue, delivery) != queue.taken.end(), {}});
    }
    (run->running ? run->items : front).push_back(std::move(items[i]));
  }
  for (Run& run : runs) {
    if (run.items.empty()) continue;
    std::vector<TakenItem> back;
    back.reserve(run.items.size());
    // These start unsent and without a hold, so the running delivery's next can hand them out
    // again.
    for (OfflineItem& item : run.items) back.push_back(TakenItem{run.delivery, false, nullptr, std::move(item)});
    // The position is looked up for each run, since an earlier insertion may have invalidated
    // iterators into `taken`.
    queue.taken.insert(first_of(queue, run.delivery), std::make_move_iterator(back.begin()),
                       std::make_move_iterator(back.end()));
  }
  if (front.empty()) return;
  front.insert(front.end(), std::make_move_iterator(queue.items.begin()), std::make_move_iterator(queue.items.end()));
  queue.items = std::move(front);
}

std::optional<PendingDelivery> find_pending_for_identity(OfflineTables& tables, const IdentityTag& tag) {
  // The state is allocated first because its address has to be known when the items are tagged.
  auto state = std::make_unique<PendingDelivery::State>(PendingDelivery::State{tables, tag, 0, 0});
  const void* self = state.get();
  const bool taken = tables.knocks.with_knocks([&](circuits::KnockBook& book) {
    const bool any = tables.queues
                         .with(tag,
                               [&](OfflineQueue& queue) {
                                 if (queue.items.empty()) return false;
                                 queue.taken.reserve(queue.taken.size() + queue.items.size());
                                 for (OfflineItem& item : queue.items) {
                                   state->bytes += sessions::offline_cost(item);
                                   queue.taken.push_back(TakenItem{self, false, nullptr, std::move(item)});
                                 }
                                 // Moved-from items still count towards size(), so this is read
                                 // after the loop but must come before the clear.
                                 state->items = queue.items.size();
                                 // queue.bytes stays as it was, so taken items go on counting
                                 // under the caps.
                                 queue.items.clear();
                                 return true;
                               })
                         .value_or(false);
    if (any) {
      for (std::uint64_t id : book.ids_for_target(tag)) book.remove(id);
    }
    return any;
  });
  if (!taken) return std::nullopt;
  // From here the destructor is responsible for returning whatever is not sent.
  return PendingDelivery(std::move(state));
}

}  // namespace morvi::signaling
