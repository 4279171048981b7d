#pragma once
// A connection's outbound queue: at most 256 whole WebSocket frames waiting for the
// connection's writer, plus the connection's own frames in a room of their own beyond that
// (outbound_cost.hpp, kOwnFrameRoom), and the notices other connections' actions owe it, which
// take no place at all (queue_or_wait). Any thread queues (relay routing of other connections,
// handlers, offline delivery); the connection's own event loop takes what is queued in batches
// and writes it. A frame's bytes are copied once, into pooled chunks of the queue, as they will
// go on the wire; the writer sends them from there.
//
// Every queued frame holds its cost on two budgets: the connection's own 16 MiB
// (`connection_budget`) and the relay-wide outbound budget. The holds are taken by the sender
// before queueing (outbound_queue.hpp has the send operations and their outcomes) and given
// back when the writer has written the frame, or when the frame is drained after the
// connection ended.
//
// Concurrency: one mutex guards the item ring, the chunk list's tail and the parked senders,
// held only for short copies. The writer reads the frames it took outside the mutex: bytes
// below a chunk's committed end and ring slots below the committed count never change while
// queued. After queueing, a sender asks the consumer to flush, once until the flush runs.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/async_semaphore.hpp"
#include "base/async_waiter.hpp"
#include "base/bytes.hpp"
#include "base/cancellation_token.hpp"
#include "base/wait_limit.hpp"
#include "sessions/frame_chunks.hpp"
#include "sessions/offline_hold.hpp"
#include "sessions/outbound_budget.hpp"
#include "sessions/outbound_cost.hpp"
#include "sessions/sent_frames.hpp"
#include "websocket/ws_frame.hpp"

namespace morvi::sessions {

// One queued frame whose bytes lie in the outbox's chunks.
struct OutboxEntry {
  static constexpr std::uint8_t kHasOrigin = 0x01;
  static constexpr std::uint8_t kKeepalivePing = 0x02;
  // An own frame queued while the connection's budget was spent: it holds only its share of
  // the relay-wide budget.
  static constexpr std::uint8_t kNoConnectionHold = 0x04;
  // A notice (queue_or_wait): it takes none of the queue's places.
  static constexpr std::uint8_t kNotice = 0x08;
  // A frame the offline store could take (SentFrames::worth_keeping), marked as it is queued.
  static constexpr std::uint8_t kWorthKeeping = 0x10;

  std::uint32_t wire_bytes = 0;    // header and payload as written
  std::uint32_t cost = 0;          // held on both budgets (see kNoConnectionHold)
  std::uint64_t write_cost = 0;    // the writer's buffer charge
  std::uint64_t origin_time = 0;   // with kHasOrigin
  std::uint16_t header_bytes = 0;  // where the payload starts (0: a raw frame)
  protocol::WsMessageKind kind = protocol::WsMessageKind::Binary;
  std::uint8_t flags = 0;
  // A delivered offline message's place under the caps: it ends where the frame ends
  // (written, dropped, or handed to the salvage with the frame).
  std::shared_ptr<OfflineHold> offline_hold;
};

// The entry of a message sent with `cost` held: its writer's charge, origin time and flags
// (a keepalive Ping is marked so that its write is recorded).
OutboxEntry outbox_entry_for(const protocol::WsMessage& message, std::uint64_t cost, std::optional<std::uint64_t> origin_time,
                             std::shared_ptr<OfflineHold> offline_hold = nullptr);

// A Binary message whose first byte is 0x04 and which decodes to a keepalive Ping.
bool is_keepalive_ping(const protocol::WsMessage& message);

// Who drains an outbox: told from any thread that frames wait (or that the connection was
// cancelled). Calls come at most once until the consumer calls Outbox::begin_flush.
class OutboxConsumer {
 public:
  virtual ~OutboxConsumer() = default;
  virtual void outbox_ready() = 0;
};

// A frame to queue: its size on the wire and how to write it.
class FrameSource {
 public:
  virtual std::size_t wire_size() const = 0;
  // Writes exactly wire_size() bytes; returns the header length (where the payload starts).
  virtual std::size_t write_to(std::uint8_t* out) const = 0;
  virtual protocol::WsMessageKind kind() const = 0;

 protected:
  ~FrameSource() = default;
};

// The server frame of a WsMessage (unmasked, a Close reason cut to fit), or a raw frame as is.
class MessageFrame final : public FrameSource {
 public:
  explicit MessageFrame(const protocol::WsMessage& message);
  std::size_t wire_size() const override;
  std::size_t write_to(std::uint8_t* out) const override;
  protocol::WsMessageKind kind() const override { return message_.kind; }

 private:
  const protocol::WsMessage& message_;
  std::array<std::uint8_t, 14> header_{};
  std::size_t header_len_ = 0;
  std::size_t payload_len_ = 0;
};

// One queued message taken out of an outbox (by the drain after the connection ended): it
// owns both byte holds; dropping it gives them back.
struct OutboundItem {
  protocol::WsMessage message;
  std::optional<std::uint64_t> origin_time;  // first offline store, for re-sent offline items
  SemaphorePermits connection_hold;
  SemaphorePermits relay_hold;
  std::shared_ptr<OfflineHold> offline_hold;  // a delivered offline message's place under the caps
};

class Outbox final : public QueuedBytesSource,
                     public detail::WaitCore,
                     public std::enable_shared_from_this<Outbox> {
 public:
  Outbox(std::shared_ptr<OutboundBudget> relay_budget, CancellationToken cancel);
  ~Outbox() override;
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  AsyncSemaphore& connection_budget() { return connection_budget_; }
  OutboundBudget& relay_budget() { return *relay_budget_; }
  const CancellationToken& cancel_token() const { return cancel_; }
  // The per-connection budget in use (the shedding passes read it from any thread).
  std::uint64_t queued_bytes() const override;

  // ---- senders, any thread ----

  // Waiting: not queued yet, but in line for a place (queue_or_wait).
  enum class Push { Queued, Waiting, Full, Closed, Cancelled };
  // Whose frame it is: any sender's, or the connection's own (a reply to what it read, its
  // keepalive Ping), which may also take the own-frame room and goes ahead of parked senders.
  enum class Room { Queue, Own };
  // Queues a frame whose cost the caller holds on both budgets (the holds pass to the
  // queue). Full: 256 frames queued, or senders parked in push_waiting (who come first);
  // an own frame: the own-frame room taken too. Closed: the queue was closed. On failure the
  // caller still holds its budget shares.
  // `entry` gives the cost, the writer's charge, the origin time, the flags and the offline
  // hold; the size, the kind and the header length come from `frame`. Queued, the entry is
  // moved into the queue; otherwise it stays the caller's, hold included.
  Push try_push(const FrameSource& frame, OutboxEntry& entry, Room room = Room::Queue);
  // Queues `item` (holds included), waiting for a free place; the waiting ends when
  // `cancel` fires (Cancelled), when the queue closes (Closed) or when `limit` gives it up
  // (Full). A frame queued at the moment the limit is reached counts as queued: only the
  // queue's own answer decides. On any failure the item (and its holds) is dropped.
  boost::asio::awaitable<Push> push_waiting(OutboundItem item, std::shared_ptr<WaitLimit> limit,
                                            const CancellationToken& cancel);
  // Queues a notice (`item`, holds included) without taking a place: at once when nobody
  // waits for one, otherwise in line behind the senders already waiting, whose frames came
  // first (a CircuitClosed never overtakes its circuit's packets), without keeping its
  // caller. It goes in as soon as those ahead of it have (Waiting), or is dropped with its
  // holds when the queue closes, and never makes a sender behind it wait for a place of its
  // own. It cuts nobody. For notices that another connection's action causes, which are few
  // (at most one per ask or circuit of the receiver) and must not cut a client that reads.
  // An item without a connection hold goes out without a share of the connection's budget.
  Push queue_or_wait(OutboundItem item);

  // ---- consumer: the connection's event loop ----

  // Set once, before the outbox is shared with any sender.
  void set_consumer(std::weak_ptr<OutboxConsumer> consumer) { consumer_ = std::move(consumer); }
  // The event loop the consumer lives on (changed when it moves), for senders that want to
  // know whether they share it.
  void set_home(const void* loop) { home_.store(loop, std::memory_order_release); }
  const void* home() const { return home_.load(std::memory_order_acquire); }
  // Starts a flush: the next sender (or cancellation) asks the consumer again.
  void begin_flush() { flush_requested_.store(false, std::memory_order_release); }

  // The frames the writer may send next: the unwritten bytes, in order, as parts of at most
  // one record each, up to `max_bytes` and never past a Close. Empty when nothing waits.
  std::span<const ByteView> gather(std::size_t max_bytes);
  struct Written {
    std::size_t frames = 0;
    bool keepalive_ping = false;  // a whole keepalive Ping was among them
    bool close = false;           // a whole Close was among them (the writer stops)
    bool chunk_kept = false;      // a chunk left the queue with frames kept in it (keep_sent)
  };
  // `n` bytes of the gathered parts went to the socket: the frames they cover are done and
  // give their holds back.
  Written consume(std::size_t n);
  // The writer's charge of each frame gathered for the first time (write_cost), through `take`.
  template <class F>
  void for_each_newly_gathered(F&& take) {
    for (std::uint64_t cost : newly_gathered_) take(cost);
    newly_gathered_.clear();
  }
  // True when a frame is partly written (its first bytes are on the wire).
  bool mid_frame() const { return cursor_offset_ != 0; }
  // The connection is idle: returns unused memory (the item ring, an empty chunk). A chunk
  // with kept frames goes once the client has acknowledged them: `acknowledged` (the
  // transport's count) says how far it has, when known. True while kept frames still wait
  // for the client: the connection asks again later, so that they do not stay for as long as
  // it stays quiet.
  bool release_idle_memory(std::optional<std::uint64_t> acknowledged = std::nullopt);
  // Frames written since the last release_idle_memory below which a drained queue gives its
  // last chunk back at once (a busy connection keeps it for its next frames).
  static constexpr std::uint32_t kBusyFrames = 16;

  // From now on the frames written that the offline store could take are kept until the
  // client has acknowledged them (sent_frames.hpp); `written` is the transport's count of
  // bytes written so far, which consume() then goes on counting.
  void keep_sent(std::uint64_t written);
  // The client has acknowledged the first `acknowledged` bytes written.
  void release_sent(std::uint64_t acknowledged);
  // The kept frames the client has not acknowledged in whole, in order; nothing is kept
  // afterwards.
  std::vector<SentFrame> take_sent(std::uint64_t acknowledged);

  // ---- after the connection ended ----

  // The connection's salvage has filed what it had for its client, or none will: a sender
  // that found the connection cut may now store what it holds, behind those frames. Safe from
  // any thread.
  void mark_salvaged();
  // What fires at mark_salvaged (made on first use); none once it has been marked.
  std::optional<CancellationToken> salvage_signal();

  // Refuses every later push and every parked sender (Closed).
  void close();
  bool is_closed() const;
  // Every frame not written yet, in order, with its holds; the queue is empty afterwards.
  std::vector<OutboundItem> drain();
  // The oldest frame not written yet, taken out with its holds (the consumer's side).
  std::optional<OutboundItem> take_front();
  std::size_t size() const;
  // The frames queued in the queue's places (notices aside) as last seen by any thread,
  // without the lock (the reading side looks at it before each message).
  std::size_t queued_frames() const { return queued_frames_.load(std::memory_order_relaxed); }
  // Bytes the writer has handed to the socket so far (senders waiting for room watch it).
  std::uint64_t bytes_written() const { return bytes_written_.load(std::memory_order_relaxed); }

  // The parked senders' wait list (WaitCore, under mutex_).
  void start_wait(const detail::WaiterPtr& w, detail::ReadyList& ready) override;
  void cancel_waiter(const detail::WaiterPtr& w) override;

 private:
  struct PushWaiter;
  static constexpr std::size_t kRing = kOutboundQueueCapacity + kOwnFrameRoom;
  // Slots of the entry ring when it is first needed; it doubles as the queue grows.
  static constexpr std::size_t kRingFirst = 8;
  // A frame's bytes: where they start in the chunk walk.
  struct Cursor {
    FrameChunk* chunk = nullptr;
    std::uint32_t pos = 0;
  };

  // Under mutex_: appends the frame's bytes and its entry (moved in).
  void append_locked(const FrameSource& frame, OutboxEntry& entry);
  // Under mutex_: appends a taken-out item, whose holds pass to the queue; a notice takes no
  // place.
  void append_item_locked(OutboundItem& item, bool notice = false);
  // Under mutex_: room for one more entry, in larger storage when the ring is full.
  void grow_ring_locked();
  OutboxEntry& slot(std::size_t index) { return ring_[index & (ring_capacity_ - 1)]; }
  // Under mutex_, with the queue empty: the ring's storage goes back to the allocator.
  void free_ring_locked();
  // Under mutex_: moves parked items in, in parking order, while there is a place for each
  // sender (a notice needs none).
  void admit_parked_locked(detail::ReadyList& ready);
  void notify_consumer();
  // Under mutex_: the places the queued frames take.
  std::size_t places_taken_locked() const { return count_ - notices_; }
  // Under mutex_: count_ or notices_ changed.
  void publish_count_locked() { queued_frames_.store(places_taken_locked(), std::memory_order_relaxed); }
  OutboundItem materialize(OutboxEntry& entry, const std::uint8_t* bytes);

  std::shared_ptr<OutboundBudget> relay_budget_;
  CancellationToken cancel_;
  AsyncSemaphore connection_budget_{static_cast<std::size_t>(kConnectionBudgetBytes)};
  detail::WaitList parked_;  // senders waiting for a free place, under mutex_

  mutable std::mutex mutex_;
  bool closed_ = false;
  bool salvaged_ = false;
  std::optional<CancellationToken> salvage_waits_;  // made when a sender first waits
  // The entries of the queued frames, ring_capacity_ (a power of two) slots in ring_storage_;
  // none while the queue is idle. A growth retires the old storage rather than freeing it:
  // the writer may still read slots there that it counted before (see gather).
  OutboxEntry* ring_ = nullptr;
  std::size_t ring_capacity_ = 0;
  std::unique_ptr<OutboxEntry[]> ring_storage_;
  std::vector<std::unique_ptr<OutboxEntry[]>> ring_retired_;
  std::size_t ring_head_ = 0;            // slot of the oldest queued frame
  std::size_t count_ = 0;                // frames queued (written ones leave at consume)
  std::atomic<std::size_t> queued_frames_{0};  // places taken, for reading without the lock
  FrameChunk* head_chunk_ = nullptr;
  FrameChunk* tail_chunk_ = nullptr;

  std::atomic<bool> flush_requested_{false};
  std::atomic<const void*> home_{nullptr};
  std::weak_ptr<OutboxConsumer> consumer_;  // fixed before the outbox is shared

  // Frames written since the connection was last quiet (release_idle_memory), under mutex_.
  std::uint32_t frames_since_quiet_ = 0;
  // Notices among the queued frames (bounded by the receiver's asks and circuits), under mutex_.
  std::uint32_t notices_ = 0;

  // Consumer side, touched by the writer only.
  std::size_t cursor_offset_ = 0;   // bytes of the frame at ring_head_ already written
  std::size_t gathered_items_ = 0;  // frames from ring_head_ charged to the writer so far
  std::vector<ByteView> parts_;
  std::vector<std::uint64_t> newly_gathered_;
  // Written by the writer, read by senders waiting for room.
  std::atomic<std::uint64_t> bytes_written_{0};
  bool keep_sent_ = false;
  std::uint64_t written_ = 0;  // the transport's count of bytes written (with keep_sent_)
  SentFrames sent_;
  // A chunk read to its end leaves the queue: to the pool (`finished`), or to sent_ while
  // frames kept there lie in it.
  void retire(FrameChunk* chunk, std::vector<FrameChunk*>& finished, Written& written);
  // Keeps the frames of `chunk` (the last, read to its end, out of the producers' reach) in a
  // copy of their own size, and gives the chunk back to the pool (`quiet`: for good, as a
  // quiet connection's), rather than holding 16 KiB for a few frames until the client has them.
  void adopt_copy(FrameChunk* chunk, bool quiet);
};

}  // namespace morvi::sessions
