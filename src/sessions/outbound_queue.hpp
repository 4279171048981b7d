#pragma once
// Every message the relay sends to a client goes through that client's outbox (outbox.hpp):
// at most 256 frames, holding their byte cost against the connection's 16 MiB budget and
// the relay-wide outbound budget until the writer has written or dropped them.
//
//   try_send_frame      never waits; a full queue or budget makes the client a slow
//                       consumer (counted "slow_consumer", connection cancelled).
//   try_send_own_frame  the same for the connection's own frames (replies to what it read,
//                       its keepalive Ping), which have room of their own.
//   send_notice         never waits and never cuts: a notice that another connection's
//                       action causes takes no place; it waits only behind senders already
//                       waiting for one.
//   try_send_or_shed    never waits; hands the message back instead of failing the client.
//   send_with_budget    waits for room while the receiver's writer makes progress, up to a
//                       timeout without any, shedding relay-wide load meanwhile.
// None of them logs; callers log a SendError's text when they want to.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/cancellation_token.hpp"
#include "base/result.hpp"
#include "sessions/outbound_budget.hpp"
#include "sessions/outbound_cost.hpp"
#include "sessions/outbox.hpp"
#include "sessions/source_key.hpp"
#include "websocket/ws_frame.hpp"

namespace morvi::sessions {

enum class SendError { SlowConsumer, Closed, Overloaded };

// "recipient outbound queue full; disconnecting", "connection closed",
// "relay-wide outbound budget exhausted".
std::string_view send_error_text(SendError error);

// The sending side kept in the ClientHandle; copies share the queue and budgets.
struct OutboundSender {
  std::shared_ptr<Outbox> outbox;
  CancellationToken cancel;  // the connection's; cancelling it ends the connection
};

// The receiving side once the connection's writer has ended: what is still queued, for the
// salvage into the offline queue.
class OutboundReceiver {
 public:
  explicit OutboundReceiver(std::shared_ptr<Outbox> outbox) : outbox_(std::move(outbox)) {}
  // Refuses every later send (Closed); what is queued stays for drain.
  void close() { outbox_->close(); }
  // What the queue held is filed: senders waiting in await_salvage go on.
  void mark_salvaged() { outbox_->mark_salvaged(); }
  // Everything queued and not written, in order, with its holds.
  std::vector<OutboundItem> drain() { return outbox_->drain(); }
  // The oldest queued frame, taken out with its holds; none when the queue is empty.
  std::optional<OutboundItem> try_pop() { return outbox_->take_front(); }
  bool is_closed() const { return outbox_->is_closed(); }
  std::size_t size() const { return outbox_->size(); }

 private:
  std::shared_ptr<Outbox> outbox_;
};

struct OutboundChannel {
  OutboundSender sender;
  OutboundReceiver receiver;
  CancellationToken token;  // the connection's cancellation token
};

// Creates the connection's token and outbox, and registers the outbox's per-connection
// budget in the relay-wide registry under `source`.
OutboundChannel new_outbound_channel(const std::shared_ptr<OutboundBudget>& budget, SourceKey source);

Result<void, SendError> try_send_frame(const OutboundSender& sender, protocol::WsMessage message);
Result<void, SendError> try_send_frame(Outbox& outbox, const protocol::WsMessage& message);
// The same for a Binary frame written straight into the queue, its WebSocket payload being
// `payload_length` bytes.
Result<void, SendError> try_send_frame(Outbox& outbox, const FrameSource& frame, std::uint64_t payload_length);

// A frame of the connection's own: a reply to a message it read (a Pong, a keepalive Pong, a
// MessageAck, a signaling answer, a circuit layer's answer or refusal), sent while it handles
// that message, or its keepalive Ping. As try_send_frame,
// but it may take the own-frame room beyond the queue's 256 frames, and when what others
// queued has spent the connection's byte budget it goes out without a share of it. A client
// that reads is never cut by its own frames; only a full own-frame room (the connection no
// longer reads what it is sent), the relay-wide budget or a closed queue refuse one.
Result<void, SendError> try_send_own_frame(Outbox& outbox, const protocol::WsMessage& message);
Result<void, SendError> try_send_own_frame(Outbox& outbox, const FrameSource& frame, std::uint64_t payload_length);

// A notice to a connection caused by another connection's action (a pair made on its
// waiting ask, its circuit closed by its peer or by the sweep): queued without taking one of
// the queue's places, at once, or behind the senders already waiting for a place (whose
// frames came first), the caller going on at once. A queue full of a partner's packets is
// the normal state of a slow reader, so a notice never makes the receiver a slow consumer
// and never keeps a partner's packet from a place: a client that stops reading is ended by
// its writer's stall check, or by a partner's packet that finds no place in time, and its
// notices go with its queue. Success means queued or in line; Closed for a cancelled
// connection or closed queue; Overloaded (shedding, counted "global_outbound") when the
// relay-wide budget is short. Each receiver has at most one notice per ask or circuit of its
// own, so their number is bounded by its caps.
Result<void, SendError> send_notice(const OutboundSender& sender, protocol::WsMessage message);

// None when queued; otherwise the message handed back (nothing counted, nobody cancelled).
std::optional<protocol::WsMessage> try_send_or_shed(const OutboundSender& sender, protocol::WsMessage message);

// Waits for room in the receiver's budget and queue while its writer makes progress: gives up
// (SlowConsumer) once the writer has handed the socket nothing for `timeout`, the rule of the
// writer's own stall check, so a receiver that reads however slowly is not cut for what is
// queued ahead of the message. A relay-wide shortage is waited for `timeout` at most
// (Overloaded). A cancelled connection gives Closed at once. The answer is the queue's: a
// message queued as the wait is given up is queued, never reported as refused.
// `offline_hold` goes with the queued item. `sending`, the token of the connection on whose
// behalf a handler sends, ends the wait too (Closed): a connection's close path starts only
// once its handler has ended, and a slow receiver may keep that wait going for minutes.
boost::asio::awaitable<Result<void, SendError>> send_with_budget(const OutboundSender& sender, protocol::WsMessage message,
                                                                 std::optional<std::uint64_t> origin_time,
                                                                 std::chrono::steady_clock::duration timeout,
                                                                 std::shared_ptr<OfflineHold> offline_hold = nullptr,
                                                                 const CancellationToken* sending = nullptr);

// Queues a Binary frame written straight into the queue (its WebSocket payload being
// `payload_length` bytes) when both budgets and the queue have room right now. Never waits,
// counts nothing and cancels nobody; false leaves everything as it was (the caller then
// takes the path that waits or refuses).
bool try_queue_now(Outbox& outbox, const FrameSource& frame, std::uint64_t payload_length);

}  // namespace morvi::sessions
