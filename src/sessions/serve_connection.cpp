#include "sessions/serve_connection.hpp"

#include <algorithm>
#include <random>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.hpp"
#include "base/running_on.hpp"
#include "decoy/request_head.hpp"
#include "metrics/metrics.hpp"
#include "protocol/unified_frame.hpp"
#include "sessions/connection_tasks.hpp"
#include "sessions/decoy_reply.hpp"
#include "sessions/deferred_salvage.hpp"
#include "sessions/frame_dispatch.hpp"
#include "sessions/log_tags.hpp"
#include "sessions/outbound_cost.hpp"
#include "sessions/ws_handshake.hpp"
#include "sessions/ws_inbound.hpp"

namespace morvi::sessions {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using asio::ip::tcp;
using boost::system::error_code;
using std::chrono::steady_clock;

namespace {

constexpr std::chrono::seconds kHeadTimeout{5};
constexpr std::size_t kHeadLimit = 8192;
constexpr std::size_t kHeadReadSize = 1024;
constexpr std::chrono::seconds kUpgradeTimeout{10};
constexpr std::size_t kMaxSignalingText = 16384;
constexpr std::size_t kMaxSignalingFrame = 16385;
constexpr std::chrono::seconds kMaxTick{5};
constexpr std::chrono::milliseconds kClosingWriterWait{500};
constexpr std::chrono::seconds kSalvageWriterWait{2};
constexpr auto kTarget = log_target::kSignaling;
// A backlog of frames (a header and a payload each) goes out in one system call.
constexpr std::size_t kMaxGatherParts = 128;

class TcpByteStream final : public ByteStream {
 public:
  explicit TcpByteStream(tcp::socket socket) : socket_(std::move(socket)) {
    // Relay traffic is small interactive messages: each must leave when written.
    error_code ignored;
    socket_.set_option(tcp::no_delay(true), ignored);
  }
  asio::any_io_executor executor() override { return socket_.get_executor(); }
  asio::awaitable<IoResult> read_some(std::span<std::uint8_t> out) override {
    error_code ec;
    const std::size_t n = co_await socket_.async_read_some(asio::buffer(out.data(), out.size()),
                                                           asio::redirect_error(asio::use_awaitable, ec));
    co_return IoResult{ec, n};
  }
  asio::awaitable<IoResult> write_some(std::span<const std::uint8_t> data) override {
    error_code ec;
    const std::size_t n = co_await socket_.async_write_some(asio::buffer(data.data(), data.size()),
                                                            asio::redirect_error(asio::use_awaitable, ec));
    co_return IoResult{ec, n};
  }
  asio::awaitable<IoResult> write_some_gather(std::span<const std::span<const std::uint8_t>> parts) override {
    std::array<asio::const_buffer, kMaxGatherParts> buffers;
    std::size_t count = 0;
    for (const auto& part : parts) {
      if (count == buffers.size()) break;
      if (!part.empty()) buffers[count++] = asio::buffer(part.data(), part.size());
    }
    error_code ec;
    const std::size_t n = co_await socket_.async_write_some(std::span<const asio::const_buffer>(buffers.data(), count),
                                                            asio::redirect_error(asio::use_awaitable, ec));
    co_return IoResult{ec, n};
  }
  void close() override {
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

 private:
  tcp::socket socket_;
};

// One read, given up at `deadline`: none when it was given up.
asio::awaitable<std::optional<ByteStream::IoResult>> read_until(ByteStream& stream, std::span<std::uint8_t> out,
                                                                steady_clock::time_point deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  auto read = stream.read_some(out);
  auto limit = timer.async_wait(asio::use_awaitable);
  auto r = co_await (std::move(read) || std::move(limit));
  if (r.index() == 1) co_return std::nullopt;
  co_return std::get<0>(r);
}

asio::awaitable<error_code> write_all(ByteStream& stream, ByteView data) {
  while (!data.empty()) {
    auto [ec, n] = co_await stream.write_some(data);
    if (ec) co_return ec;
    if (n == 0) co_return asio::error::make_error_code(asio::error::eof);
    data = data.subspan(n);
  }
  co_return error_code{};
}

// Writes under one deadline; the error text names a timeout as `timeout_text`.
asio::awaitable<Status> write_before(asio::awaitable<error_code> write,
                                     std::chrono::steady_clock::duration limit, const char* timeout_text) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto wait = timer.async_wait(asio::use_awaitable);
  auto r = co_await (std::move(write) || std::move(wait));
  if (r.index() == 1) co_return fail(Error(timeout_text));
  if (const error_code ec = std::get<0>(r)) co_return fail(Error(ec.message()));
  co_return Status();
}

// The class of a JSON reading error, as the log names it: "Eof" for cut-off text, "Data"
// for well-formed JSON of the wrong shape, otherwise "Syntax".
std::string_view json_error_class(const protocol::FrameDecodeError& error) {
  const std::string& d = error.detail();
  if (d.find("EOF") != std::string::npos || d.find("end of input") != std::string::npos) return "Eof";
  if (d.find("missing field") != std::string::npos || d.find("invalid type") != std::string::npos ||
      d.find("duplicate field") != std::string::npos || d.find("invalid length") != std::string::npos ||
      d.find("invalid value") != std::string::npos) {
    return "Data";
  }
  return "Syntax";
}

// The writer task's result, shared between its completion handler and the close path.
struct WriterJoin {
  std::optional<WriterOutcome> outcome;
  bool ended_abnormally = false;
  CancellationToken done;  // fired when the writer has ended
};

// Removes the connection from the tables once. A session dropped before its close path
// (aborted or unwinding) still cancels and tears down through the destructor, and, when its
// client had published an identity, leaves a deferred salvage of the writer's queue behind.
class ConnectionGuard {
 public:
  ConnectionGuard(std::shared_ptr<SessionTables> tables, const SessionHandlers& handlers, CancellationToken cancel,
                  ClientId id, asio::any_io_executor executor)
      : tables_(std::move(tables)), handlers_(handlers), cancel_(std::move(cancel)), id_(id),
        executor_(std::move(executor)) {}
  ConnectionGuard(const ConnectionGuard&) = delete;
  ConnectionGuard& operator=(const ConnectionGuard&) = delete;
  ~ConnectionGuard() {
    if (!armed_) return;
    cancel_.cancel();
    const std::optional<IdentityKey> identity =
        tables_->clients.with_shared(id_, [](const ClientHandle& h) { return h.identity; }).value_or(std::nullopt);
    teardown();
    std::shared_ptr<WriterJoin> writer = std::move(writer_);
    if (writer && identity && handlers_.salvage && running_on(executor_)) {
      WriterJoinView view{writer->done, [writer]() -> std::optional<WriterOutcome> {
                            if (writer->ended_abnormally) return std::nullopt;
                            return std::exchange(writer->outcome, std::nullopt);
                          }};
      asio::co_spawn(executor_, deferred_salvage_task(handlers_.salvage, *identity, std::move(view)), asio::detached);
    }
    // Otherwise the writer runs on until it notices the cancellation and ends by itself.
  }
  void set_writer(std::shared_ptr<WriterJoin> writer) { writer_ = std::move(writer); }
  // The normal way out takes the writer over and salvages itself.
  std::shared_ptr<WriterJoin> take_writer() { return std::move(writer_); }
  void teardown() {
    if (!armed_) return;
    armed_ = false;
    if (handlers_.teardown) {
      handlers_.teardown(id_);
      return;
    }
    tables_->clients.remove(id_);
    metrics::connections_total().dec();
    metrics::connections_closed_total().inc();
  }

 private:
  std::shared_ptr<SessionTables> tables_;
  const SessionHandlers& handlers_;
  CancellationToken cancel_;
  ClientId id_;
  asio::any_io_executor executor_;
  std::shared_ptr<WriterJoin> writer_;
  bool armed_ = true;
};

struct Upgrade {
  std::shared_ptr<ByteStream> stream;
  TcpEndpoint peer;
  std::optional<IpAddress> client_address;
  ConnectionBinding binding;
  std::shared_ptr<app::ConnectionLimiter> limiter;
  SessionContext context;
  std::string head;
};

asio::awaitable<Status> run_websocket(Upgrade u);

}  // namespace

std::shared_ptr<ByteStream> make_tcp_byte_stream(tcp::socket socket) {
  return std::make_shared<TcpByteStream>(std::move(socket));
}

asio::awaitable<Status> serve_connection(std::shared_ptr<ByteStream> stream, TcpEndpoint peer,
                                         std::optional<IpAddress> client_address, ConnectionBinding binding,
                                         std::shared_ptr<app::ConnectionLimiter> limiter, SessionContext context,
                                         decoy::DecoySettings decoy) {
  MORVI_LOG_DEBUG(kTarget, "New connection from {}", display_client_ip(peer));
  const auto head_deadline = steady_clock::now() + kHeadTimeout;
  std::string head;
  std::array<std::uint8_t, kHeadReadSize> scratch{};
  for (;;) {
    if (steady_clock::now() >= head_deadline) {
      MORVI_LOG_DEBUG(kTarget, "Read timeout from {} waiting for HTTP headers", display_client_ip(peer));
      co_return Status();
    }
    auto read = co_await read_until(*stream, scratch, head_deadline);
    if (!read) {
      MORVI_LOG_DEBUG(kTarget, "Read timeout from {}", display_client_ip(peer));
      co_return Status();
    }
    const auto [ec, n] = *read;
    if (n == 0) {
      if (ec && ec != asio::error::eof) {
        MORVI_LOG_DEBUG(kTarget, "Read error from {}: {}", display_client_ip(peer), ec.message());
        co_return Status();
      }
      if (head.empty()) {
        MORVI_LOG_DEBUG(kTarget, "Connection from {} closed immediately", display_client_ip(peer));
        co_return Status();
      }
      break;
    }
    head.append(reinterpret_cast<const char*>(scratch.data()), n);
    if (head.find("\r\n\r\n") != std::string::npos) break;
    if (head[0] < 'A' || head[0] > 'Z') break;
    if (head.size() >= kHeadLimit) {
      MORVI_LOG_DEBUG(kTarget, "HTTP header limit exceeded from {}", display_client_ip(peer));
      break;
    }
  }

  if (decoy::is_websocket_upgrade_for_path(decoy.websocket_path, head)) {
    // Named first: g++ 12 destroys a non-trivial temporary inside co_await twice.
    Upgrade upgrade{std::move(stream), peer, client_address, binding, std::move(limiter), std::move(context),
                    std::move(head)};
    auto websocket = run_websocket(std::move(upgrade));
    co_return co_await std::move(websocket);
  }
  // Named first: g++ 12 destroys a non-trivial temporary inside co_await twice.
  auto answered = serve_decoy(*stream, std::move(head), decoy, context.blocking_pool);
  co_return co_await std::move(answered);
}

namespace {

asio::awaitable<Status> run_websocket(Upgrade u) {
  const config::ServerConfig& config = *u.context.config;
  auto& tables = *u.context.tables;
  const SourceKey source = source_key_for_addr(u.peer, u.client_address, config.max_connections_per_ip,
                                               config.proxy_protocol, u.limiter->key());
  OutboundChannel channel = new_outbound_channel(tables.outbound_budget, source);
  auto ping_clock = std::make_shared<PingClock>();
  auto tracker = register_outbound_handle(tables.buffer_budget, channel.token, source);
  tracker->add_read(u.head.size());

  // The handshake answers from the head already read; bytes after it are the first frames.
  WsInbound inbound(config.max_message_bytes, config.max_message_bytes);
  auto handshake = websocket_server_handshake(u.head);
  const std::string& answer = handshake ? handshake->response : handshake.error().response;
  auto written = co_await write_before(write_all(*u.stream, as_bytes(answer)), kUpgradeTimeout,
                                       "upgrade timed out");
  if (!written) {
    if (written.error().message() == "upgrade timed out") {
      metrics::record_rejection("handshake_timeout");
      MORVI_LOG_DEBUG(kTarget, "WebSocket upgrade timed out");
      co_return Status();
    }
    co_return written;
  }
  if (!handshake) co_return fail(Error(handshake.error().reason));
  ping_clock->bytes_written.fetch_add(answer.size());
  inbound.append(as_bytes(std::string_view(u.head).substr(handshake->head_size)));

  // Registration.
  const ClientId client_id = draw_client_id();
  tracker->reset_read();
  const auto now = MonotonicClock::now();
  tables.clients.insert(client_id, ClientHandle(client_id, u.peer, source, u.binding, channel.sender, now));
  metrics::connections_total().inc();
  metrics::connections_created_total().inc();
  auto executor = co_await asio::this_coro::executor;
  ConnectionGuard guard(u.context.tables, u.context.handlers, channel.token, client_id, executor);
  const std::string tag = log_tag_id(client_id);
  MORVI_LOG_TRACE(kTarget, "Client {} connected", tag);

  auto writer = std::make_shared<WriterJoin>();
  auto run = [](std::shared_ptr<WriterJoin> join, asio::awaitable<WriterOutcome> task) -> asio::awaitable<void> {
    WriterOutcome outcome = co_await std::move(task);  // not inside emplace(): g++ 12 temporaries
    join->outcome.emplace(std::move(outcome));
  };
  asio::co_spawn(executor,
                 run(writer, run_writer(u.stream, std::move(channel.receiver), u.context.timings.writer_timeout,
                                        channel.token, tracker, ping_clock)),
                 [writer](std::exception_ptr e) {
                   writer->ended_abnormally = e != nullptr;
                   writer->done.cancel();
                 });
  guard.set_writer(writer);
  asio::co_spawn(executor,
                 run_keepalive(u.context.timings.keepalive_timeout, u.context.timings.keepalive_interval,
                               channel.token, u.context.tables, ping_clock, client_id),
                 asio::detached);

  // Read loop.
  const auto idle_limit = std::chrono::seconds(config.connection_timeout_secs);
  const auto identification_limit = std::chrono::seconds(config.identification_timeout_secs);
  const auto start = MonotonicClock::now();
  const auto tick = std::min<steady_clock::duration>({idle_limit, identification_limit, kMaxTick});
  ByteRateLimiter limiter(config.rate_limit_bps, config.max_message_bytes);
  std::optional<std::uint64_t> pending_charge;
  bool closing_exit = false;
  bool first_turn = true;
  asio::steady_timer pause(executor);
  const CancellationToken& cancel = channel.token;

  for (;;) {
    if (!first_turn) {
      const bool closing = tables.clients.with_shared(client_id, [](const ClientHandle& h) { return h.closing; })
                               .value_or(false);
      if (closing) {
        closing_exit = true;
        break;
      }
      if (pending_charge) {
        const auto delay = limiter.delay_for(*pending_charge);
        pending_charge.reset();
        if (delay.count() > 0) {
          metrics::record_rejection("rate_limit");
          MORVI_LOG_TRACE(kTarget, "Throttling {} for {}ms", tag,
                          std::chrono::duration_cast<std::chrono::milliseconds>(delay).count());
          pause.expires_after(delay);
          auto waited = pause.async_wait(asio::use_awaitable);
          auto cancelled = cancel.wait();
          co_await (std::move(waited) || std::move(cancelled));
          if (cancel.is_cancelled()) break;
        }
      }
    }
    first_turn = false;

    const auto now_turn = MonotonicClock::now();
    bool timed_out = false;
    tables.clients.with_shared(client_id, [&](const ClientHandle& h) {
      const auto idle = now_turn > h.last_activity ? now_turn - h.last_activity : steady_clock::duration::zero();
      if (idle > idle_limit) {
        metrics::record_rejection("idle_timeout");
        MORVI_LOG_TRACE(kTarget, "Connection {} timed out", tag);
        timed_out = true;
      } else if (!h.published && now_turn - start > identification_limit) {
        metrics::record_rejection("identification_timeout");
        MORVI_LOG_TRACE(kTarget, "Connection {} did not identify in time", tag);
        timed_out = true;
      }
    });
    if (timed_out) break;

    // The next message, or the tick, or cancellation.
    std::optional<WsMessage> message;
    bool ended = false;
    const auto tick_deadline = steady_clock::now() + tick;
    for (;;) {
      auto next = inbound.next();
      if (!next) {
        if (next.error().kind == WsReadError::Kind::TooLarge) {
          metrics::record_rejection("oversized_frame");
          MORVI_LOG_DEBUG(kTarget, "Closing {}: message exceeds max_message_bytes", tag);
        } else {
          MORVI_LOG_DEBUG(kTarget, "WebSocket error: {}", next.error().text);
        }
        ended = true;
        break;
      }
      if (*next) {
        message = std::move(**next);
        break;
      }
      if (cancel.is_cancelled()) break;
      auto space = inbound.prepare();
      asio::steady_timer timer(executor, tick_deadline);
      auto read = u.stream->read_some(space);
      auto limit = timer.async_wait(asio::use_awaitable);
      auto cancelled = cancel.wait();
      auto r = co_await (std::move(read) || std::move(limit) || std::move(cancelled));
      if (r.index() != 0) break;
      const auto [ec, n] = std::get<0>(r);
      if (n == 0) {
        if (ec && ec != asio::error::eof) {
          MORVI_LOG_DEBUG(kTarget, "WebSocket error: {}", ec.message());
        } else {
          MORVI_LOG_DEBUG(kTarget, "WebSocket stream ended");
        }
        ended = true;
        break;
      }
      inbound.commit(n);
      tracker->add_read(n);
    }
    if (ended) break;
    if (!message) {
      if (cancel.is_cancelled()) {
        MORVI_LOG_DEBUG(kTarget, "Connection {} closed by server", tag);
        break;
      }
      continue;  // tick passed
    }

    const std::size_t n = message->data.size();
    if (message->kind == WsMessageKind::Text || message->kind == WsMessageKind::Binary) tracker->message_read(n);
    pending_charge = inbound_rate_charge(*message);
    const auto touch = [&] {
      tables.clients.with(client_id, [](ClientHandle& h) { h.last_activity = MonotonicClock::now(); });
    };

    if (message->kind == WsMessageKind::Text) {
      if (n > kMaxSignalingText) {
        metrics::record_rejection("oversized_frame");
        MORVI_LOG_DEBUG(kTarget, "Closing {}: signaling message exceeds {} bytes", tag, kMaxSignalingText);
        break;
      }
      touch();
      auto frame = protocol::UnifiedFrame::decode(*message);
      if (!frame) {
        MORVI_LOG_DEBUG(kTarget, "Failed to parse signaling message ({})", json_error_class(frame.error()));
        continue;
      }
      MORVI_LOG_TRACE(kTarget, "Received signaling message from client={}", tag);
      auto handled = co_await u.context.handlers.signaling(
          client_id, std::move(std::get<protocol::SignalingMessage>(frame->body)));
      if (!handled) MORVI_LOG_DEBUG(kTarget, "Signaling error: {}", handled.error().message());
      continue;
    }
    if (message->kind == WsMessageKind::Binary) {
      if (n >= 1 && message->data[0] == protocol::kFrameSignaling && n > kMaxSignalingFrame) {
        metrics::record_rejection("oversized_frame");
        MORVI_LOG_DEBUG(kTarget, "Closing {}: signaling frame exceeds {} bytes", tag, kMaxSignalingText);
        break;
      }
      touch();
      if (n == 0) {
        MORVI_LOG_DEBUG(kTarget, "Received empty binary frame");
        continue;
      }
      MORVI_LOG_TRACE(kTarget, "Received binary frame from {}: type=0x{:02x}", tag, message->data[0]);
      auto frame = protocol::UnifiedFrame::decode(*message);
      if (frame) {
        auto handled = co_await dispatch_frame(u.context, client_id, std::move(*frame));
        if (!handled) MORVI_LOG_DEBUG(kTarget, "Frame handling error: {}", handled.error().message());
        continue;
      }
      if (frame.error().kind() == protocol::FrameDecodeError::Kind::UnknownFrameType) {
        metrics::record_rejection("unknown_frame");
        MORVI_LOG_DEBUG(kTarget, "Unknown frame type; closing");
        tables.clients.with(client_id, [](ClientHandle& h) {
          h.closing = true;
          (void)try_send_frame(h.outbound, ws_close());
        });
        continue;
      }
      MORVI_LOG_DEBUG(kTarget, "Failed to decode frame: {}", frame.error().text());
      continue;
    }
    if (message->kind == WsMessageKind::Ping) {
      (void)try_send_frame(channel.sender, ws_pong(message->data));
      continue;
    }
    if (message->kind == WsMessageKind::Close) {
      MORVI_LOG_TRACE(kTarget, "Client {} closed connection", tag);
      break;
    }
    // Pong: nothing.
  }

  // Close path.
  const auto identity = tables.clients.with_shared(client_id, [](const ClientHandle& h) { return h.identity; });
  if (!closing_exit) cancel.cancel();
  guard.take_writer();
  guard.teardown();
  asio::steady_timer wait_timer(executor);
  if (closing_exit) {
    wait_timer.expires_after(kClosingWriterWait);
    auto done = writer->done.wait();
    auto limit = wait_timer.async_wait(asio::use_awaitable);
    co_await (std::move(done) || std::move(limit));
    cancel.cancel();
  }
  if (identity && *identity) {
    if (!writer->done.is_cancelled()) {
      wait_timer.expires_after(kSalvageWriterWait);
      auto done = writer->done.wait();
      auto limit = wait_timer.async_wait(asio::use_awaitable);
      co_await (std::move(done) || std::move(limit));
    }
    if (writer->done.is_cancelled() && !writer->ended_abnormally && writer->outcome && u.context.handlers.salvage) {
      WriterOutcome outcome = std::move(*writer->outcome);
      writer->outcome.reset();
      co_await u.context.handlers.salvage(**identity, std::move(outcome.unsent), std::move(outcome.receiver));
    }
  }
  MORVI_LOG_TRACE(kTarget, "Client {} disconnected", tag);
  co_return Status();
}

}  // namespace

}  // namespace morvi::sessions
