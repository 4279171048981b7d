#include "sessions/serve_connection.hpp"

#include <array>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.hpp"
#include "decoy/decoy_reply.hpp"
#include "decoy/request_head.hpp"
#include "metrics/metrics.hpp"
#include "sessions/connection_engine.hpp"
#include "sessions/log_tags.hpp"
#include "websocket/ws_handshake.hpp"

// GCC 12 inlines the awaitable frame's operator new (asio's recycling allocator) into these
// coroutines and then misreads the frame's matching operator delete as a mismatch.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace morvi::sessions {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using boost::system::error_code;
using std::chrono::steady_clock;

namespace {

constexpr std::chrono::seconds kHeadTimeout{5};
constexpr std::size_t kHeadLimit = 8192;
constexpr std::size_t kHeadReadSize = 1024;
constexpr std::chrono::seconds kUpgradeTimeout{10};
constexpr auto kTarget = log_target::kSignaling;

// One read, given up at `deadline`: none when it was given up.
asio::awaitable<std::optional<net::ByteStream::IoResult>> read_until(net::ByteStream& stream, std::span<std::uint8_t> out,
                                                                steady_clock::time_point deadline) {
  // The bytes are usually there already (the request follows the TLS handshake at once):
  // then no timer is needed.
  if (auto now = stream.read_now(out)) co_return *now;
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  auto read = stream.read_some(out);
  // As a tuple: the timer, cancelled when the read wins, must not throw for it.
  auto limit = timer.async_wait(asio::as_tuple(asio::use_awaitable));
  auto r = co_await (std::move(read) || std::move(limit));
  if (r.index() == 1) co_return std::nullopt;
  co_return std::get<0>(r);
}

asio::awaitable<error_code> write_all(net::ByteStream& stream, ByteView data) {
  while (!data.empty()) {
    auto [ec, n] = co_await stream.write_some(data);
    if (ec) co_return ec;
    if (n == 0) co_return asio::error::make_error_code(asio::error::eof);
    data = data.subspan(n);
  }
  co_return error_code{};
}

// The 101 answer under the upgrade's deadline; the error text names a timeout
// "upgrade timed out".
asio::awaitable<Status> write_upgrade_answer(net::ByteStream& stream, ByteView answer) {
  // Usually the socket takes it all at once: then no timer is needed.
  while (!answer.empty()) {
    const auto now = stream.write_now(answer);
    if (!now) break;
    if (now->first) co_return fail(Error(now->first.message()));
    if (now->second == 0) co_return fail(Error(asio::error::make_error_code(asio::error::eof).message()));
    answer = answer.subspan(now->second);
  }
  if (answer.empty()) co_return Status();
  asio::steady_timer timer(co_await asio::this_coro::executor, kUpgradeTimeout);
  auto write = write_all(stream, answer);
  auto wait = timer.async_wait(asio::as_tuple(asio::use_awaitable));
  auto r = co_await (std::move(write) || std::move(wait));
  if (r.index() == 1) co_return fail(Error("upgrade timed out"));
  if (const error_code ec = std::get<0>(r)) co_return fail(Error(ec.message()));
  co_return Status();
}

struct Upgrade {
  std::shared_ptr<net::SocketChannel> channel;
  TcpEndpoint peer;
  std::optional<TcpEndpoint> client;
  ConnectionBinding binding;
  std::shared_ptr<net::ConnectionLimiter> limiter;
  std::shared_ptr<const SessionContext> context;
  std::shared_ptr<void> admission;
  std::string head;
};

asio::awaitable<Status> run_websocket(Upgrade u);

}  // namespace

asio::awaitable<Status> serve_connection(std::shared_ptr<net::SocketChannel> channel, TcpEndpoint peer,
                                         std::optional<TcpEndpoint> client, ConnectionBinding binding,
                                         std::shared_ptr<net::ConnectionLimiter> limiter,
                                         std::shared_ptr<const SessionContext> context, decoy::DecoySettings decoy,
                                         std::shared_ptr<void> admission) {
  MORVI_LOG_DEBUG(kTarget, "New connection from {}", display_connection_peer(peer, client));
  const auto head_deadline = steady_clock::now() + kHeadTimeout;
  std::string head;
  std::array<std::uint8_t, kHeadReadSize> scratch{};
  for (;;) {
    if (steady_clock::now() >= head_deadline) {
      MORVI_LOG_DEBUG(kTarget, "Read timeout from {} waiting for HTTP headers", display_connection_peer(peer, client));
      co_return Status();
    }
    auto read = co_await read_until(*channel, scratch, head_deadline);
    if (!read) {
      MORVI_LOG_DEBUG(kTarget, "Read timeout from {}", display_connection_peer(peer, client));
      co_return Status();
    }
    const auto [ec, n] = *read;
    if (n == 0) {
      if (ec && ec != asio::error::eof) {
        MORVI_LOG_DEBUG(kTarget, "Read error from {}: {}", display_connection_peer(peer, client), ec.message());
        co_return Status();
      }
      if (head.empty()) {
        MORVI_LOG_DEBUG(kTarget, "Connection from {} closed immediately", display_connection_peer(peer, client));
        co_return Status();
      }
      break;
    }
    head.append(reinterpret_cast<const char*>(scratch.data()), n);
    if (head.find("\r\n\r\n") != std::string::npos) break;
    if (head[0] < 'A' || head[0] > 'Z') break;
    if (head.size() >= kHeadLimit) {
      MORVI_LOG_DEBUG(kTarget, "HTTP header limit exceeded from {}", display_connection_peer(peer, client));
      break;
    }
  }

  if (decoy::is_websocket_upgrade_for_path(decoy.websocket_path, head)) {
    // Named first: g++ 12 destroys a non-trivial temporary inside co_await twice.
    Upgrade upgrade{std::move(channel), peer,          client,               binding,
                    std::move(limiter),  std::move(context), std::move(admission), std::move(head)};
    auto websocket = run_websocket(std::move(upgrade));
    co_return co_await std::move(websocket);
  }
  // Named first: g++ 12 destroys a non-trivial temporary inside co_await twice.
  auto serving = decoy::serve_decoy(*channel, std::move(head), decoy, context->blocking_pool);
  Status answered = co_await std::move(serving);
  // The rest of a request (a body, a pipelined request) may still be unread: the answer must
  // not be reset away under the client.
  if (answered) channel->close_lingering(std::move(admission));
  co_return answered;
}

namespace {

asio::awaitable<Status> run_websocket(Upgrade u) {
  const SessionContext& context = *u.context;
  const config::ServerConfig& config = *context.config;
  SessionTables& tables = *context.tables;
  const std::optional<IpAddress> client_address =
      u.client ? std::optional<IpAddress>(u.client->address()) : std::nullopt;
  const SourceKey source = source_key_for_addr(u.peer, client_address, config.max_connections_per_ip,
                                               config.proxy_protocol, u.limiter->key());
  OutboundChannel channel = new_outbound_channel(tables.outbound_budget, source);
  auto tracker = register_outbound_handle(tables.buffer_budget, channel.token, source);
  tracker->add_read(u.head.size());

  // The handshake answers from the head already read; bytes after it are the first frames.
  auto handshake = websocket::websocket_server_handshake(u.head);
  const std::string& answer = handshake ? handshake->response : handshake.error().response;
  auto written = co_await write_upgrade_answer(*u.channel, as_bytes(answer));
  if (!written) {
    if (written.error().message() == "upgrade timed out") {
      metrics::record_rejection("handshake_timeout");
      MORVI_LOG_DEBUG(kTarget, "WebSocket upgrade timed out");
      co_return Status();
    }
    co_return written;
  }
  if (!handshake) {
    u.channel->close_lingering(std::move(u.admission));  // the refusal, as after a decoy answer
    co_return fail(Error(handshake.error().reason));
  }
  const ByteView early = as_bytes(std::string_view(u.head).substr(handshake->head_size));

  // Registration. The engine is the outbox's consumer before any other connection can find
  // the client in the map and queue for it.
  const ClientId client_id = draw_client_id();
  tracker->reset_read();
  auto [socket, transport] = u.channel->release();
  auto engine = ConnectionEngine::create(EstablishedConnection{
      .client_id = client_id,
      .context = u.context,
      .socket = std::move(socket),
      .transport = std::move(transport),
      .outbox = channel.sender.outbox,
      .cancel = channel.token,
      .tracker = std::move(tracker),
      .early_bytes = Bytes(early.begin(), early.end()),
      .admission = std::move(u.admission),
  });
  tables.clients.insert(client_id, ClientHandle(client_id, u.peer, source, u.binding, channel.sender,
                                                MonotonicClock::now()));
  metrics::connections_total().inc();
  metrics::connections_created_total().inc();
  engine->begin();
  co_return Status();
}

}  // namespace

}  // namespace morvi::sessions
