#include "sessions/outbox.hpp"

#include <algorithm>
#include <cstring>

#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>

#include "protocol/unified_frame.hpp"
#include "websocket/ws_frame.hpp"

namespace morvi::sessions {

namespace asio = boost::asio;

// A sender parked in push_waiting: carries its item until the queue takes it.
struct Outbox::PushWaiter : detail::Waiter {
  std::optional<OutboundItem> item;
  bool pushed = false;
  // A notice left in line by queue_or_wait: no coroutine waits on it, so nothing is woken
  // when it is queued or dropped; it needs no place.
  bool unattended = false;
};

MessageFrame::MessageFrame(const protocol::WsMessage& message) : message_(message) {
  if (message.kind == protocol::WsMessageKind::RawFrame) {
    payload_len_ = message.data.size();
    return;
  }
  header_len_ = websocket::write_server_frame_header(message, std::span<std::uint8_t, websocket::kMaxFrameHeaderSize>(header_));
  payload_len_ = websocket::is_close(message) ? websocket::close_payload_length(message) : message.data.size();
}

std::size_t MessageFrame::wire_size() const { return header_len_ + payload_len_; }

std::size_t MessageFrame::write_to(std::uint8_t* out) const {
  std::memcpy(out, header_.data(), header_len_);
  if (payload_len_ > 0) std::memcpy(out + header_len_, message_.data.data(), payload_len_);
  return header_len_;
}

bool is_keepalive_ping(const protocol::WsMessage& message) {
  if (message.kind != protocol::WsMessageKind::Binary || message.data.empty() || message.data[0] != protocol::kFrameKeepalive) {
    return false;
  }
  auto frame = protocol::UnifiedFrame::decode_binary(message.data);
  if (!frame) return false;
  const auto* keepalive = std::get_if<protocol::KeepaliveMessage>(&frame->body);
  return keepalive != nullptr && std::holds_alternative<protocol::keepalive::Ping>(*keepalive);
}

OutboxEntry outbox_entry_for(const protocol::WsMessage& message, std::uint64_t cost, std::optional<std::uint64_t> origin_time,
                             std::shared_ptr<OfflineHold> offline_hold) {
  OutboxEntry entry;
  entry.offline_hold = std::move(offline_hold);
  entry.cost = static_cast<std::uint32_t>(cost);
  entry.write_cost = write_buffer_cost(message);
  entry.kind = message.kind;
  if (origin_time) {
    entry.flags |= OutboxEntry::kHasOrigin;
    entry.origin_time = *origin_time;
  }
  if (is_keepalive_ping(message)) entry.flags |= OutboxEntry::kKeepalivePing;
  return entry;
}

Outbox::Outbox(std::shared_ptr<OutboundBudget> relay_budget, CancellationToken cancel)
    : relay_budget_(std::move(relay_budget)), cancel_(std::move(cancel)) {}

Outbox::~Outbox() {
  // Frames still queued give their holds back and their chunks to the pool, and so do the
  // notices still waiting for a place.
  close();
  (void)drain();
}

std::uint64_t Outbox::queued_bytes() const {
  const std::uint64_t available = connection_budget_.available();
  return available >= kConnectionBudgetBytes ? 0 : kConnectionBudgetBytes - available;
}

void Outbox::append_locked(const FrameSource& frame, OutboxEntry& entry) {
  const std::size_t size = frame.wire_size();
  if (tail_chunk_ == nullptr || tail_chunk_->room() < size) {
    FrameChunk* chunk = relay_budget_->chunks.take(size);
    if (tail_chunk_ == nullptr) {
      head_chunk_ = chunk;
    } else {
      tail_chunk_->next = chunk;
    }
    tail_chunk_ = chunk;
  }
  if (count_ == ring_capacity_) grow_ring_locked();
  OutboxEntry& added = slot(ring_head_ + count_);
  added = std::move(entry);
  added.wire_bytes = static_cast<std::uint32_t>(size);
  std::uint8_t* at = tail_chunk_->data() + tail_chunk_->used;
  added.header_bytes = static_cast<std::uint16_t>(frame.write_to(at));
  if (SentFrames::worth_keeping(added.kind, ByteView(at + added.header_bytes,
                                                     std::min<std::size_t>(size - added.header_bytes, 5)))) {
    added.flags |= OutboxEntry::kWorthKeeping;
  }
  tail_chunk_->used += static_cast<std::uint32_t>(size);
  ++count_;
  publish_count_locked();
}

void Outbox::grow_ring_locked() {
  const std::size_t capacity = ring_capacity_ == 0 ? kRingFirst : 2 * ring_capacity_;
  auto storage = std::make_unique<OutboxEntry[]>(capacity);
  for (std::size_t i = 0; i < count_; ++i) storage[i] = std::move(slot(ring_head_ + i));
  if (ring_storage_) ring_retired_.push_back(std::move(ring_storage_));
  ring_storage_ = std::move(storage);
  ring_ = ring_storage_.get();
  ring_capacity_ = capacity;
  ring_head_ = 0;
}

Outbox::Push Outbox::try_push(const FrameSource& frame, OutboxEntry& entry, Room room) {
  entry.kind = frame.kind();
  {
    std::lock_guard lock(mutex_);
    if (closed_) return Push::Closed;
    if (room == Room::Own) {
      if (places_taken_locked() >= kRing) return Push::Full;
    } else if (places_taken_locked() >= kOutboundQueueCapacity || !parked_.empty()) {
      // Parked senders came first: a sender that does not wait never overtakes them.
      return Push::Full;
    }
    append_locked(frame, entry);
  }
  notify_consumer();
  return Push::Queued;
}

void Outbox::notify_consumer() {
  if (flush_requested_.exchange(true, std::memory_order_acq_rel)) return;
  if (auto consumer = consumer_.lock()) consumer->outbox_ready();
}

asio::awaitable<Outbox::Push> Outbox::push_waiting(OutboundItem item, std::shared_ptr<WaitLimit> limit,
                                                   const CancellationToken& cancel) {
  auto self = shared_from_this();
  auto waiter = std::make_shared<PushWaiter>();
  waiter->item.emplace(std::move(item));
  // The limit abandons the wait inside the queue; a waiter the queue has already taken
  // stays taken, so the answer below is the queue's.
  // The executor named first: g++ 12 destroys the temporaries of a full expression holding
  // a co_await twice.
  const auto executor = co_await asio::this_coro::executor;
  const auto timer = LimitTimer::start(executor, std::move(limit), [self, waiter] { self->cancel_waiter(waiter); });
  const auto ec = co_await detail::await_waiter(self, waiter, &cancel);
  timer->stop();
  if (waiter->pushed) {
    notify_consumer();
    co_return Push::Queued;
  }
  waiter->item.reset();  // gives both holds back
  if (is_closed()) co_return Push::Closed;
  if (ec && cancel.is_cancelled()) co_return Push::Cancelled;
  co_return Push::Full;
}

Outbox::Push Outbox::queue_or_wait(OutboundItem item) {
  {
    std::lock_guard lock(mutex_);
    // Closed: `item` gives its holds back on return, outside the lock.
    if (closed_) return Push::Closed;
    // Behind the senders already waiting, whose frames were sent before it; otherwise at once,
    // without a place.
    if (!parked_.empty()) {
      auto waiter = std::make_shared<PushWaiter>();
      waiter->unattended = true;
      waiter->item.emplace(std::move(item));
      parked_.push_back(waiter);
      return Push::Waiting;
    }
    append_item_locked(item, true);
  }
  notify_consumer();
  return Push::Queued;
}

void Outbox::start_wait(const detail::WaiterPtr& w, detail::ReadyList& ready) {
  std::lock_guard lock(mutex_);
  if (w->cancel_requested) {
    ready.add(w, asio::error::operation_aborted);
    return;
  }
  if (closed_) {
    ready.add(w);
    return;
  }
  parked_.push_back(w);
  admit_parked_locked(ready);
}

void Outbox::cancel_waiter(const detail::WaiterPtr& w) {
  detail::ReadyList ready;
  bool admitted = false;
  {
    std::lock_guard lock(mutex_);
    if (w->done) return;
    if (!parked_.remove(*w)) {
      w->cancel_requested = true;
      return;
    }
    ready.add(w, asio::error::operation_aborted);
    // Notices that waited behind it need no place: they go in now.
    const std::size_t before = count_;
    admit_parked_locked(ready);
    admitted = count_ != before;
  }
  if (admitted) notify_consumer();
}

void Outbox::append_item_locked(OutboundItem& item, bool notice) {
  const MessageFrame frame(item.message);
  OutboxEntry entry = outbox_entry_for(item.message, item.relay_hold.count(), item.origin_time, std::move(item.offline_hold));
  if (item.connection_hold.count() == 0) entry.flags |= OutboxEntry::kNoConnectionHold;
  if (notice) {
    entry.flags |= OutboxEntry::kNotice;
    ++notices_;
  }
  append_locked(frame, entry);
  // The queue now accounts for the holds.
  (void)item.connection_hold.disown();
  (void)item.relay_hold.disown();
}

void Outbox::admit_parked_locked(detail::ReadyList& ready) {
  while (!parked_.empty()) {
    auto& pusher = static_cast<PushWaiter&>(*parked_.front());
    // A sender needs a place; a notice only its turn.
    if (!pusher.unattended && places_taken_locked() >= kOutboundQueueCapacity) break;
    detail::WaiterPtr w = parked_.pop_front();
    append_item_locked(*pusher.item, pusher.unattended);
    pusher.item.reset();
    pusher.pushed = true;
    if (pusher.unattended) {
      pusher.done = true;
    } else {
      ready.add(w);
    }
  }
}

std::span<const ByteView> Outbox::gather(std::size_t max_bytes) {
  parts_.clear();
  FrameChunk* chunk;
  FrameChunk* tail;
  std::uint32_t tail_used;
  std::size_t count;
  std::size_t head;
  const OutboxEntry* ring;
  std::size_t mask;
  {
    std::lock_guard lock(mutex_);
    // Storage retired by a growth since the last gather is read by nobody now.
    ring_retired_.clear();
    chunk = head_chunk_;
    tail = tail_chunk_;
    tail_used = tail != nullptr ? tail->used : 0;
    count = count_;
    head = ring_head_;
    ring = ring_;
    mask = ring_capacity_ - 1;
  }
  std::size_t gathered = 0;
  std::uint32_t pos = chunk != nullptr ? chunk->read_pos : 0;
  std::size_t skip = cursor_offset_;
  for (std::size_t i = 0; i < count && gathered < max_bytes; ++i) {
    const OutboxEntry& entry = ring[(head + i) & mask];
    const std::uint32_t end = chunk == tail ? tail_used : chunk->used;
    if (pos == end) {
      chunk = chunk->next;
      pos = 0;
    }
    if (i >= gathered_items_) {
      newly_gathered_.push_back(entry.write_cost);
      gathered_items_ = i + 1;
    }
    // The rest of this frame, in slices of at most one record.
    std::size_t left = entry.wire_bytes - skip;
    const std::uint8_t* at = chunk->data() + pos;
    skip = 0;
    while (left > 0) {
      const std::size_t slice = std::min<std::size_t>(left, FrameChunk::kStandardCapacity);
      const bool joins = !parts_.empty() && parts_.back().data() + parts_.back().size() == at &&
                         parts_.back().size() + slice <= FrameChunk::kStandardCapacity;
      if (joins) {
        parts_.back() = ByteView(parts_.back().data(), parts_.back().size() + slice);
      } else {
        parts_.push_back(ByteView(at, slice));
      }
      at += slice;
      left -= slice;
      gathered += slice;
    }
    pos += static_cast<std::uint32_t>(entry.wire_bytes - (i == 0 ? cursor_offset_ : 0));
    if (entry.kind == protocol::WsMessageKind::Close) break;  // nothing after a Close is written
  }
  return parts_;
}

Outbox::Written Outbox::consume(std::size_t n) {
  bytes_written_.fetch_add(n, std::memory_order_relaxed);
  Written written;
  std::uint64_t released = 0;             // relay-wide
  std::uint64_t released_connection = 0;  // the connection's own budget
  std::vector<FrameChunk*> finished;
  FrameChunk* kept_last = nullptr;  // the last chunk, given up with frames kept in it
  std::vector<std::shared_ptr<OfflineHold>> left_relay;  // ended once the lock is released
  detail::ReadyList ready;
  {
    std::lock_guard lock(mutex_);
    while (n > 0 && count_ > 0) {
      FrameChunk* chunk = head_chunk_;
      if (chunk->read_pos == chunk->used && chunk != tail_chunk_) {
        // The frames of this chunk are all written: the next frame starts the next chunk.
        head_chunk_ = chunk->next;
        retire(chunk, finished, written);
        continue;
      }
      OutboxEntry& entry = slot(ring_head_);
      const std::size_t left = entry.wire_bytes - cursor_offset_;
      const std::size_t taken = std::min(n, left);
      chunk->read_pos += static_cast<std::uint32_t>(taken);
      n -= taken;
      written_ += taken;
      if (taken < left) {
        cursor_offset_ += taken;
        break;
      }
      cursor_offset_ = 0;
      released += entry.cost;
      if ((entry.flags & OutboxEntry::kNoConnectionHold) == 0) released_connection += entry.cost;
      if (keep_sent_ && (entry.flags & OutboxEntry::kWorthKeeping) != 0) {
        // Kept with its chunk; a delivered item's place under the offline caps stays until
        // the client has it.
        chunk->keeps = true;
        if (entry.offline_hold || (entry.flags & OutboxEntry::kHasOrigin) != 0) {
          std::optional<std::uint64_t> origin;
          if ((entry.flags & OutboxEntry::kHasOrigin) != 0) origin = entry.origin_time;
          sent_.note(written_, origin, std::move(entry.offline_hold));
        }
      } else if (entry.offline_hold) {
        left_relay.push_back(std::move(entry.offline_hold));
      }
      written.frames += 1;
      written.keepalive_ping = written.keepalive_ping || (entry.flags & OutboxEntry::kKeepalivePing) != 0;
      written.close = written.close || entry.kind == protocol::WsMessageKind::Close;
      if ((entry.flags & OutboxEntry::kNotice) != 0) --notices_;
      ring_head_ = (ring_head_ + 1) & (ring_capacity_ - 1);
      --count_;
      gathered_items_ = gathered_items_ > 0 ? gathered_items_ - 1 : 0;
    }
    publish_count_locked();
    frames_since_quiet_ += written.frames;
    // Fully written chunks go back to the pool; a busy connection keeps the last one for
    // its next frames, one that has written only a few frames (its set-up, signaling) gives
    // it back too, hot for the next connection.
    while (head_chunk_ != nullptr && head_chunk_->read_pos == head_chunk_->used) {
      if (head_chunk_ == tail_chunk_) {
        if (count_ == 0 && frames_since_quiet_ < kBusyFrames) {
          // Frames kept in it wait for the client in a copy of their own size (a knock, a
          // packet or two): the chunk goes back now, as a set-up's chunk always has.
          if (head_chunk_->keeps) {
            kept_last = head_chunk_;
          } else {
            finished.push_back(head_chunk_);
          }
          head_chunk_ = nullptr;
          tail_chunk_ = nullptr;
          break;
        }
        // Frames kept in it wait for the client: the next frames follow them, and a new
        // chunk once it is full (or the connection goes quiet).
        if (head_chunk_->keeps) break;
        head_chunk_->used = 0;
        head_chunk_->read_pos = 0;
        break;
      }
      FrameChunk* chunk = head_chunk_;
      head_chunk_ = head_chunk_->next;
      retire(chunk, finished, written);
    }
    admit_parked_locked(ready);
  }
  if (kept_last != nullptr) {
    // Out of the producers' reach now: copied without the lock.
    adopt_copy(kept_last, false);
    written.chunk_kept = true;
  }
  for (FrameChunk* chunk : finished) relay_budget_->chunks.give_back(chunk);
  if (released_connection > 0) connection_budget_.release_taken(static_cast<std::size_t>(released_connection));
  if (released > 0) relay_budget_->permits.release_taken(static_cast<std::size_t>(released));
  return written;
}

void Outbox::retire(FrameChunk* chunk, std::vector<FrameChunk*>& finished, Written& written) {
  if (chunk->keeps) {
    // Read to its end: its last byte is the last one written.
    sent_.adopt(chunk, written_);
    written.chunk_kept = true;
  } else {
    finished.push_back(chunk);
  }
}

void Outbox::adopt_copy(FrameChunk* chunk, bool quiet) {
  FrameChunkPool& pool = relay_budget_->chunks;
  if (chunk->capacity != FrameChunk::kStandardCapacity) {
    sent_.adopt(chunk, written_);  // a large frame's own chunk is already its size
    return;
  }
  sent_.adopt(FrameChunkPool::copy_of(*chunk), written_);
  if (quiet) {
    pool.give_back_quiet(chunk);
  } else {
    pool.give_back(chunk);
  }
}

void Outbox::keep_sent(std::uint64_t written) {
  keep_sent_ = true;
  written_ = written;
}

void Outbox::release_sent(std::uint64_t acknowledged) { sent_.release(acknowledged, relay_budget_->chunks); }

std::vector<SentFrame> Outbox::take_sent(std::uint64_t acknowledged) {
  keep_sent_ = false;
  FrameChunk* reading = nullptr;
  std::uint32_t whole = 0;
  std::uint64_t base = written_;
  {
    std::lock_guard lock(mutex_);
    reading = head_chunk_;
    if (reading != nullptr) {
      // A frame partly written stays queued: only the whole frames before it were sent.
      whole = reading->read_pos - static_cast<std::uint32_t>(cursor_offset_);
      base = written_ - reading->read_pos;
    }
  }
  // Producers only append past `used`: the bytes read stay as they are without the lock.
  std::vector<SentFrame> taken = sent_.take(acknowledged, reading, whole, base, relay_budget_->chunks);
  if (reading != nullptr) reading->keeps = false;  // nothing in it is kept any more
  return taken;
}

void Outbox::free_ring_locked() {
  ring_ = nullptr;
  ring_capacity_ = 0;
  ring_head_ = 0;
  ring_storage_.reset();
  ring_retired_.clear();
}

bool Outbox::release_idle_memory(std::optional<std::uint64_t> acknowledged) {
  FrameChunk* spare = nullptr;
  {
    std::lock_guard lock(mutex_);
    if (count_ != 0) return false;
    free_ring_locked();
    spare = head_chunk_;
    head_chunk_ = nullptr;
    tail_chunk_ = nullptr;
    frames_since_quiet_ = 0;
  }
  if (spare != nullptr && spare->keeps) {
    adopt_copy(spare, true);  // frames in it the client may not have acknowledged yet
    spare = nullptr;
  }
  if (spare != nullptr) relay_budget_->chunks.give_back_quiet(spare);
  if (acknowledged) sent_.release_quiet(*acknowledged, relay_budget_->chunks);
  sent_.release_storage();
  parts_.clear();
  parts_.shrink_to_fit();
  newly_gathered_.clear();
  newly_gathered_.shrink_to_fit();
  return sent_.has_chunks();
}

void Outbox::close() {
  detail::ReadyList ready;
  std::vector<detail::WaiterPtr> dropped;  // unattended notices: their holds go back unlocked
  std::lock_guard lock(mutex_);
  if (closed_) return;
  closed_ = true;
  while (!parked_.empty()) {
    detail::WaiterPtr w = parked_.pop_front();
    if (static_cast<PushWaiter&>(*w).unattended) {
      w->done = true;
      dropped.push_back(std::move(w));
    } else {
      ready.add(w);  // not pushed: refused with Closed
    }
  }
}

void Outbox::mark_salvaged() {
  std::optional<CancellationToken> waits;
  {
    std::lock_guard lock(mutex_);
    salvaged_ = true;
    waits = salvage_waits_;
  }
  if (waits) waits->cancel();
}

std::optional<CancellationToken> Outbox::salvage_signal() {
  std::lock_guard lock(mutex_);
  if (salvaged_) return std::nullopt;
  if (!salvage_waits_) salvage_waits_.emplace();
  return salvage_waits_;
}

bool Outbox::is_closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

std::size_t Outbox::size() const {
  std::lock_guard lock(mutex_);
  return count_;
}

OutboundItem Outbox::materialize(OutboxEntry& entry, const std::uint8_t* bytes) {
  OutboundItem item;
  item.offline_hold = std::move(entry.offline_hold);
  item.message.kind = entry.kind;
  item.message.data.assign(bytes + entry.header_bytes, bytes + entry.wire_bytes);
  if ((entry.flags & OutboxEntry::kHasOrigin) != 0) item.origin_time = entry.origin_time;
  item.connection_hold =
      connection_budget_.adopt((entry.flags & OutboxEntry::kNoConnectionHold) != 0 ? 0 : entry.cost);
  item.relay_hold = relay_budget_->permits.adopt(entry.cost);
  return item;
}

std::optional<OutboundItem> Outbox::take_front() {
  std::optional<OutboundItem> item;
  FrameChunk* finished = nullptr;
  detail::ReadyList ready;
  {
    std::lock_guard lock(mutex_);
    if (count_ == 0) return std::nullopt;
    FrameChunk* chunk = head_chunk_;
    std::uint32_t pos = chunk->read_pos - static_cast<std::uint32_t>(cursor_offset_);
    if (pos == chunk->used && chunk != tail_chunk_) {
      head_chunk_ = chunk->next;
      finished = chunk;
      chunk = head_chunk_;
      pos = 0;
    }
    OutboxEntry& entry = slot(ring_head_);
    if ((entry.flags & OutboxEntry::kNotice) != 0) --notices_;
    item.emplace(materialize(entry, chunk->data() + pos));
    chunk->read_pos = pos + entry.wire_bytes;
    cursor_offset_ = 0;
    ring_head_ = (ring_head_ + 1) & (ring_capacity_ - 1);
    --count_;
    publish_count_locked();
    gathered_items_ = gathered_items_ > 0 ? gathered_items_ - 1 : 0;
    if (chunk->read_pos == chunk->used && chunk == tail_chunk_) chunk->used = chunk->read_pos = 0;
    admit_parked_locked(ready);
  }
  if (finished != nullptr) relay_budget_->chunks.give_back(finished);
  return item;
}

std::vector<OutboundItem> Outbox::drain() {
  std::vector<OutboundItem> out;
  std::vector<FrameChunk*> chunks;
  // Kept frames may lie in the chunks given back below: a cut takes them out first.
  sent_.clear(relay_budget_->chunks);
  {
    std::lock_guard lock(mutex_);
    FrameChunk* chunk = head_chunk_;
    // The frame at the head may be partly written: it starts cursor_offset_ bytes back.
    std::uint32_t pos = chunk != nullptr ? chunk->read_pos - static_cast<std::uint32_t>(cursor_offset_) : 0;
    out.reserve(count_);
    for (std::size_t i = 0; i < count_; ++i) {
      OutboxEntry& entry = slot(ring_head_ + i);
      if (pos == chunk->used) {
        chunk = chunk->next;
        pos = 0;
      }
      out.push_back(materialize(entry, chunk->data() + pos));
      pos += entry.wire_bytes;
    }
    for (FrameChunk* c = head_chunk_; c != nullptr; c = c->next) chunks.push_back(c);
    head_chunk_ = nullptr;
    tail_chunk_ = nullptr;
    count_ = 0;
    notices_ = 0;
    publish_count_locked();
    cursor_offset_ = 0;
    gathered_items_ = 0;
    free_ring_locked();
  }
  for (FrameChunk* chunk : chunks) relay_budget_->chunks.give_back(chunk);
  return out;
}

}  // namespace morvi::sessions
