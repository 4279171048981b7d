#include "metrics/metrics_endpoint.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <array>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/log.hpp"
#include "base/task_failure.hpp"
#include "base/tcp_endpoint.hpp"
#include "metrics/metrics.hpp"
#include "metrics/text_format.hpp"
#include "net/tcp_listener.hpp"

namespace morvi::metrics {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::experimental::awaitable_operators::operator||;
using boost::system::error_code;
using tcp = asio::ip::tcp;

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

// The service ignores request bodies, but a body still has to be read past so the next
// request on a kept-alive connection starts where it should; it is discarded through this
// scratch space, never stored, and a client sending more than the limit is disconnected.
constexpr std::size_t kBodyScratchBytes = 4096;
constexpr std::uint64_t kMaxDiscardedBodyBytes = 1 << 20;

struct ConnectionTimeouts {
  std::chrono::milliseconds header_read;
  std::chrono::milliseconds connection;
};

// The endpoint's connection limiter. A channel with one buffered element per permit in use:
// taking a permit is a send, which waits while all kMaxMetricsConnections are out; returning
// one is a receive. The concurrent flavour lets connections on other strands (and threads)
// return permits safely.
using PermitChannel = asio::experimental::concurrent_channel<void(error_code)>;

class Permit {
 public:
  explicit Permit(std::shared_ptr<PermitChannel> channel) : channel_(std::move(channel)) {}
  Permit(Permit&&) noexcept = default;
  Permit& operator=(Permit&&) = delete;
  Permit(const Permit&) = delete;
  Permit& operator=(const Permit&) = delete;
  ~Permit() {
    // A buffered element always exists for a held permit, so this cannot find the channel
    // empty; it also hands the freed place to an accept loop waiting in its send.
    if (channel_) channel_->try_receive([](error_code) {});
  }

 private:
  std::shared_ptr<PermitChannel> channel_;
};

// Binds and listens with the platform's usual listener options (SO_REUSEADDR, the system's
// backlog), as any server socket on this host would.
error_code open_listener(tcp::acceptor& acceptor, const TcpEndpoint& endpoint) {
  error_code ec;
  if (acceptor.open(endpoint.protocol(), ec)) return ec;
  if (acceptor.set_option(asio::socket_base::reuse_address(true), ec)) return ec;
  if (acceptor.bind(endpoint, ec)) return ec;
  if (acceptor.listen(asio::socket_base::max_listen_connections, ec)) return ec;
  return {};
}

// Closes `socket` when `timer` expires, which ends whatever the connection is doing at that
// moment (the pending read or write fails). Paired with `||`: when the other branch finishes
// first the wait is cancelled and the socket is left alone.
asio::awaitable<void> close_on_expiry(asio::steady_timer& timer, tcp::socket& socket, bool& expired) {
  auto [ec] = co_await timer.async_wait(kUseTuple);
  // A timer that fired just as the other branch finished must not close a healthy socket.
  auto state = co_await asio::this_coro::cancellation_state;
  if (ec || state.cancelled() != asio::cancellation_type::none) co_return;
  expired = true;
  error_code ignored;
  socket.close(ignored);
}

using RequestParser = http::request_parser<http::buffer_body>;

asio::awaitable<void> read_head(tcp::socket& socket, boost::beast::flat_buffer& buffer,
                                RequestParser& parser, error_code& result) {
  auto [ec, bytes] = co_await http::async_read_header(socket, buffer, parser, kUseTuple);
  (void)bytes;
  result = ec;
}

// Reads the rest of a request and throws its body away.
asio::awaitable<error_code> discard_body(tcp::socket& socket, boost::beast::flat_buffer& buffer,
                                         RequestParser& parser) {
  std::array<char, kBodyScratchBytes> scratch;
  while (!parser.is_done()) {
    parser.get().body().data = scratch.data();
    parser.get().body().size = scratch.size();
    auto [ec, bytes] = co_await http::async_read(socket, buffer, parser, kUseTuple);
    (void)bytes;
    if (ec && ec != http::error::need_buffer) co_return ec;
  }
  co_return error_code{};
}

http::response<http::string_body> exposition_response(unsigned version, bool keep_alive) {
  http::response<http::string_body> response{http::status::ok, version};
  response.set(http::field::content_type, kTextFormatContentType);
  response.keep_alive(keep_alive);
  response.body() = gather_text();
  response.prepare_payload();
  return response;
}

// Answers requests until the client closes (no error), or until a request fails to arrive
// whole or a write fails (`error` says why). Every request gets the same answer: method,
// target, headers and body are not looked at.
asio::awaitable<void> serve_requests(tcp::socket& socket, std::chrono::milliseconds header_timeout,
                                     std::optional<std::string>& error) {
  // The connection deadline cancels this branch after closing the socket; a response that
  // completed just before must end the loop quietly, not throw at the next await.
  co_await asio::this_coro::throw_if_cancelled(false);
  auto executor = co_await asio::this_coro::executor;
  boost::beast::flat_buffer buffer;
  asio::steady_timer head_timer(executor);
  for (;;) {
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) co_return;
    RequestParser parser;
    parser.body_limit(kMaxDiscardedBodyBytes);

    // The head timeout runs from the moment the connection waits for a request, so an idle
    // kept-alive connection is also closed after it.
    head_timer.expires_after(header_timeout);
    bool head_late = false;
    error_code ec;
    co_await (read_head(socket, buffer, parser, ec) || close_on_expiry(head_timer, socket, head_late));
    if (head_late) {
      error = "request head not received within " + std::to_string(header_timeout.count()) + " ms";
      co_return;
    }
    // The client closing between requests is the normal end of a connection.
    if (ec == http::error::end_of_stream) co_return;
    if (ec) {
      error = ec.message();
      co_return;
    }
    if (ec = co_await discard_body(socket, buffer, parser); ec) {
      error = ec.message();
      co_return;
    }

    const auto& request = parser.get();
    auto response = exposition_response(request.version(), request.keep_alive());
    // A HEAD answer carries the headers of the GET answer, Content-Length included, and no
    // body: a body would be read as the start of the next response.
    http::response_serializer<http::string_body> serializer(response);
    auto [write_ec, written] =
        request.method() == http::verb::head
            ? co_await http::async_write_header(socket, serializer, kUseTuple)
            : co_await http::async_write(socket, serializer, kUseTuple);
    (void)written;
    if (write_ec) {
      error = write_ec.message();
      co_return;
    }
    if (response.need_eof()) {
      socket.shutdown(tcp::socket::shutdown_send, ec);
      co_return;
    }
  }
}

// One accepted connection, on its own strand. The permit is released when the coroutine
// frame goes, however the connection ends.
asio::awaitable<void> metrics_connection(tcp::socket socket, Permit permit, ConnectionTimeouts timeouts) {
  (void)permit;
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer deadline(executor);
  deadline.expires_after(timeouts.connection);
  bool timed_out = false;
  std::optional<std::string> error;
  co_await (serve_requests(socket, timeouts.header_read, error) ||
            close_on_expiry(deadline, socket, timed_out));
  if (timed_out) {
    MORVI_LOG_DEBUG(log_target::kMetrics, "Metrics connection timed out");
  } else if (error) {
    MORVI_LOG_DEBUG(log_target::kMetrics, "Metrics connection error: {}", *error);
  }
}

asio::awaitable<void> metrics_server_task(tcp::acceptor acceptor, std::string address_text,
                                          MetricsEndpointOptionsForTest options) {
  auto executor = co_await asio::this_coro::executor;
  if (options.on_listening) {
    error_code ec;
    options.on_listening(acceptor.local_endpoint(ec).port());
  }

  const ConnectionTimeouts timeouts{options.header_read_timeout, options.connection_timeout};
  auto permits = std::make_shared<PermitChannel>(executor, kMaxMetricsConnections);
  asio::steady_timer retry_pause(executor);
  for (;;) {
    // The permit comes before the accept: with all of them out, new clients wait in the
    // kernel's listen queue instead of holding sockets here.
    if (auto [ec] = co_await permits->async_send(error_code{}, kUseTuple); ec) {
      MORVI_LOG_ERROR(log_target::kMetrics, "Metrics endpoint failed on {}: {}", address_text, ec.message());
      co_return;
    }
    Permit permit(permits);

    tcp::socket socket(asio::make_strand(executor));
    if (auto [ec] = co_await acceptor.async_accept(socket, kUseTuple); ec) {
      MORVI_LOG_DEBUG(log_target::kMetrics, "Metrics accept error: {}", ec.message());
      // The permit stays taken through the pause and is returned at the end of this turn.
      retry_pause.expires_after(kMetricsAcceptRetryPause);
      co_await retry_pause.async_wait(kUseTuple);
      continue;
    }
    auto strand = socket.get_executor();
    asio::co_spawn(strand, metrics_connection(std::move(socket), std::move(permit), timeouts),
                   [](std::exception_ptr failure) { log_task_failure(log_target::kMetrics, "Metrics connection task", failure); });
  }
}

// The listener is bound before the accept task starts: the descriptors the relay holds once
// start-up is over include it (app/descriptor_limit.hpp counts them).
void spawn_endpoint(const asio::any_io_executor& executor, const SocketAddress& bind_addr,
                    MetricsEndpointOptionsForTest options) {
  std::string address_text = bind_addr.to_string();
  tcp::acceptor acceptor(executor);
  if (error_code ec = open_listener(acceptor, net::to_endpoint(bind_addr)); ec) {
    MORVI_LOG_ERROR(log_target::kMetrics, "Metrics endpoint failed on {}: {}{}", address_text, ec.message(),
                    net::privileged_port_hint(bind_addr.port(), ec.value()));
    return;
  }
  // The configured address, not the bound one: a configured port 0 is logged as 0.
  MORVI_LOG_INFO(log_target::kMetrics, "Metrics endpoint listening on {}", address_text);
  asio::co_spawn(executor, metrics_server_task(std::move(acceptor), std::move(address_text), std::move(options)),
                 [](std::exception_ptr failure) { log_task_failure(log_target::kMetrics, "Metrics endpoint task", failure); });
}

}  // namespace

void spawn_metrics_server(const boost::asio::any_io_executor& executor, const SocketAddress& bind_addr) {
  spawn_endpoint(executor, bind_addr, MetricsEndpointOptionsForTest{});
}

void spawn_metrics_server_for_test(const boost::asio::any_io_executor& executor,
                                   const SocketAddress& bind_addr,
                                   MetricsEndpointOptionsForTest options) {
  spawn_endpoint(executor, bind_addr, std::move(options));
}

}  // namespace morvi::metrics
