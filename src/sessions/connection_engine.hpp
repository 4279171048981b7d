#pragma once
// An established WebSocket connection, driven by the event loop it was accepted on, without
// a coroutine of its own while it idles. It owns the socket and the transport and runs the
// connection's three duties there:
//   - the read loop: reads into the loop's receive buffer, takes whole messages out of it
//     (unmasked in place), charges the byte-rate limiter and hands each message on. Relay
//     packets take the relay's synchronous path when it can serve them at once; any message
//     that needs waiting runs as a coroutine, and reading pauses until it has finished, so
//     one connection's messages are always handled one at a time, in order;
//   - the writer (connection_writer.hpp), run whenever the outbox asks for a flush;
//   - one watchdog timer per connection for the read loop's idle and identification
//     limits, the keepalive cycle and, while the socket is full, the writer's stall check.
// When the read loop ends, the close path (a short coroutine) tears the connection out of
// the shared tables, gives the writer its bounded time and salvages the unsent frames of an
// identified client. Then the engine lets go of everything; only the socket lingers a little
// (net/lingering_close.hpp), so that a client still reading gets what was written to it.
//
// Everything here runs on the connection's loop; other threads reach it only through the
// outbox and the cancellation token, both of which schedule a flush on the loop.

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/bytes.hpp"
#include "base/cancellation_token.hpp"
#include "base/log.hpp"
#include "net/event_loop.hpp"
#include "net/transport.hpp"
#include "protocol/unified_frame.hpp"
#include "sessions/client_handle.hpp"
#include "sessions/connection_writer.hpp"
#include "sessions/outbox.hpp"
#include "sessions/ping_clock.hpp"
#include "sessions/rate_limiters.hpp"
#include "sessions/session_context.hpp"
#include "websocket/ws_inbound.hpp"

namespace morvi::sessions {

// What the session hands over once the client is registered.
struct EstablishedConnection {
  ClientId client_id{};
  std::shared_ptr<const SessionContext> context;
  boost::asio::ip::tcp::socket socket;
  std::unique_ptr<net::Transport> transport;
  std::shared_ptr<Outbox> outbox;  // the sending side is in the client's ClientHandle
  CancellationToken cancel;
  std::shared_ptr<BufferTracker> tracker;
  Bytes early_bytes;               // what followed the upgrade request in the head read
  std::shared_ptr<void> admission;  // the admission permit: released when the descriptor closes
};

class ConnectionEngine final : public OutboxConsumer,
                               public net::LoopTask,
                               public net::ReadinessHandler,
                               public std::enable_shared_from_this<ConnectionEngine> {
 public:
  // Makes the engine the outbox's consumer; begin() then starts it on the socket's loop (the
  // caller runs there). Started, the engine keeps itself alive until its close path has
  // finished.
  static std::shared_ptr<ConnectionEngine> create(EstablishedConnection connection);
  void begin();

  explicit ConnectionEngine(EstablishedConnection connection);
  ~ConnectionEngine() override;
  ConnectionEngine(const ConnectionEngine&) = delete;
  ConnectionEngine& operator=(const ConnectionEngine&) = delete;

  void outbox_ready() override;                 // any thread
  void run_on_loop(net::EventLoop& caller) override;  // the loop
  void socket_ready(bool readable, bool writable) override;
  void loop_ended() override;

 private:
  static constexpr auto kTarget = log_target::kSignaling;
  // Frames in the connection's own outbox at which the read batch has the writer send them
  // before it handles the next message.
  static constexpr std::size_t kReplyFlushAt = kOutboundQueueCapacity * 3 / 4;
  // Reading stops only when the connection's own replies would not fit: when fewer than
  // kOwnReplyReserve places of the queue and its own-frame room are left. Frames that other
  // connections queue never take those places (they stop at kOutboundQueueCapacity), so a
  // queue they keep full does not stop a client that reads; one that stops reading is ended
  // by the writer's stall check, its queue bounded all the while.
  static constexpr std::size_t kReadStopAbove = kOutboundQueueCapacity + kOwnFrameRoom - kOwnReplyReserve;
  // A backlogged connection reads again once half of the own-frame room is free.
  static constexpr std::size_t kReadResumeAt = kOutboundQueueCapacity + kOwnFrameRoom / 2;

  enum class ReadState {
    Reading,    // reading and handling messages
    Waiting,    // waiting for the socket to be readable
    Paused,     // the byte-rate limiter's pause
    InHandler,  // a handler coroutine runs; reading resumes when it has finished
    Backlogged,  // the connection's own replies would not fit in its outbox and the socket
                 // takes no more: reading resumes once the writer has made room
    Ended,      // the read loop has ended: the close path runs
  };
  enum class Step { Continue, Stop };
  struct MessageView {
    protocol::WsMessageKind kind;
    std::span<std::uint8_t> data;
  };

  void pump_reads();
  void pump_reads_batch();
  void run_cancellation();
  // Moving to the loop of the partner a connection relays to (see note_partner): this loop
  // lets go of the socket and the timers, then the partner's loop takes over (arrive).
  void note_partner(const RelayNow& relayed);
  void migrate_to(const net::EventLoop& target);
  void arrive();
  // Handles whole messages from the front of `bytes`; `used` counts what was taken.
  Step take_messages(std::span<std::uint8_t> bytes, std::size_t& used);
  Step handle_message(const MessageView& message);
  Step handle_binary(const MessageView& message);
  void run_handler(protocol::UnifiedFrame frame, bool from_text);
  void handler_done();
  // After each message or handler: the limiter's pause for the message's charge.
  Step apply_rate_charge();
  // Before a message, with the outbox filling up: writes what it holds; Stop when the socket
  // leaves no room for the message's replies (backlogged) or the writing ended the connection.
  Step make_reply_room();
  // After the writer ran: a backlogged connection reads again once there is room.
  void resume_backlogged();
  void wait_readable();
  void touch_activity();
  // Tells the loop which readiness the connection waits for now.
  void update_interest();

  void flush();
  // Takes the flush request and writes what is queued; false when the connection was
  // cancelled instead (its cancellation has run).
  bool serve_flush_request();
  void end_writer();

  // Bytes moved: the buffers are in use; a check a period later finds out when they are not.
  void note_activity();
  void arm_watchdog();
  void on_watchdog();
  enum class Limits { All, IdentificationOnly };
  // The read loop's idle and identification limits at `now` (or only the latter).
  bool tick_limits_exceeded(MonotonicInstant now, Limits limits = Limits::All);
  void keepalive_cycle(MonotonicInstant now);
  void stop_keepalive();

  // The read loop ends; the close path starts (once).
  void end_read(bool closing_exit);
  // Remembers the client's published identity for the salvage.
  void note_identity();
  // Out of the shared tables, once.
  void tear_down();
  boost::asio::awaitable<void> close_path(bool closing_exit);
  // After the close path: the socket is handed to its lingering close with the admission
  // permit, and the outbox refuses and drops everything.
  void finish();
  void report_panic(std::exception_ptr panic);
  template <class F>
  void guarded(F&& body);

  std::shared_ptr<const SessionContext> ctx_;
  const ClientId id_;
  const std::string tag_;
  // The socket's descriptor, owned here: taken out of Asio's reactor, whose wake-ups on it
  // would only double the loop's own.
  boost::asio::io_context::executor_type executor_;
  int fd_ = -1;
  std::unique_ptr<net::Transport> transport_;
  std::shared_ptr<Outbox> outbox_;
  CancellationToken cancel_;
  CancelCallback cancel_registration_;
  std::shared_ptr<BufferTracker> tracker_;
  std::shared_ptr<void> admission_;
  // The loop the connection lives on; other threads read it to ask for a flush. It changes
  // only when the connection moves to its partner's loop (migrate_to).
  std::atomic<net::EventLoop*> loop_;
  net::EventLoop& loop() const { return *loop_.load(std::memory_order_relaxed); }

  PingClock ping_clock_;
  ConnectionWriter writer_;
  ByteRateLimiter limiter_;
  websocket::WsInbound inbound_;
  Bytes carry_;  // bytes read but not handled yet: a frame's first bytes, or deferred messages
  const MonotonicInstant start_;
  const std::chrono::nanoseconds tick_;

  using Timer = boost::asio::basic_waitable_timer<std::chrono::steady_clock,
                                                 boost::asio::wait_traits<std::chrono::steady_clock>,
                                                 boost::asio::io_context::executor_type>;
  // Bound to the loop's executor: made anew when the connection moves. The pause timer is
  // made when a connection is first throttled: most never are.
  std::optional<Timer> watchdog_;
  std::unique_ptr<Timer> pause_;
  MonotonicInstant watchdog_at_;
  MonotonicInstant next_tick_;
  MonotonicInstant next_keepalive_;
  std::optional<MonotonicInstant> next_stall_check_;
  std::optional<MonotonicInstant> next_release_check_;
  std::optional<StallCheck> stall_;

  // Held while the connection runs: nothing else need keep it alive while it waits.
  std::shared_ptr<ConnectionEngine> self_;
  ReadState read_state_ = ReadState::Reading;
  bool carry_pending_ = false;     // carry_ may hold whole messages: handle them before reading
  bool resume_reads_ = false;      // reading stopped for fairness: go on at the next pass
  bool writer_blocked_ = false;
  // The socket is watched for the input its reads want. A handler leaves it so: a client
  // that waits for the answer sends nothing meanwhile, and the watch is dropped only when
  // input does come (the loop would report it at every pass).
  bool read_watched_ = false;
  bool input_while_busy_ = false;
  bool writer_panicked_ = false;
  bool watchdog_armed_ = false;
  bool keepalive_running_ = true;
  bool active_ = false;            // bytes moved since the last release check
  bool close_started_ = false;
  bool moving_ = false;            // between migrate_to and arrive: no callback may act
  const net::EventLoop* move_to_ = nullptr;
  std::uintptr_t partner_rank_ = 0;
  std::uint32_t partner_streak_ = 0;
  MonotonicInstant last_move_{};
  bool finished_ = false;          // the descriptor is handed over: no callback may act any more
  bool torn_down_ = false;
  bool salvage_started_ = false;   // the unsent frames went to the salvage (once)
  std::optional<IdentityKey> identity_;  // the client's published identity at its end
  // Written to the socket, not yet acknowledged by the client at the cut, each with its place
  // under the identity's offline caps: handed to the socket's linger (finish).
  ConnectionWriter::OnTheWay on_the_way_;
  bool touched_ = false;                  // a Text or Binary message arrived in this batch
  std::uint64_t pending_charge_ = 0;      // the last message's rate charge, not applied yet
  std::atomic<bool> scheduled_{false};    // a run_on_loop is requested
  bool writer_done_ = false;               // the writer has ended
  // Fires when the writer has ended; made only when the close path waits for that.
  std::optional<CancellationToken> writer_done_signal_;
  CancellationToken& writer_done_signal();
};

template <class F>
void ConnectionEngine::guarded(F&& body) {
  // After finish() the descriptor may already belong to another connection: nothing may
  // touch the transport again.
  if (finished_) return;
  try {
    body();
  } catch (...) {
    report_panic(std::current_exception());
    end_read(false);
  }
}

}  // namespace morvi::sessions
