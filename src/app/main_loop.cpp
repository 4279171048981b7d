#include "app/main_loop.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <exception>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "app/accept_connection.hpp"
#include "app/admission.hpp"
#include "app/queue_save_task.hpp"
#include "base/log.hpp"
#include "base/os_error.hpp"
#include "circuits/circuit_hooks.hpp"
#include "signaling/server_signaling.hpp"
#include "signaling/state_sweep_task.hpp"

namespace morvi::app {

namespace asio = boost::asio;

namespace {

bool cancelled(const asio::cancellation_state& state) { return state.cancelled() != asio::cancellation_type::none; }

asio::awaitable<std::string_view> next_signal(asio::signal_set& signals, std::string_view name) {
  co_await signals.async_wait(asio::use_awaitable);
  co_return name;
}

// An accepted socket, or why the accept failed.
using AcceptOutcome = std::variant<asio::ip::tcp::socket, std::string>;

// One accept onto `loop`. Asio reports some failures by throwing from the accept's initiation
// instead of completing it with an error (setting the socket up for its loop can need
// descriptors or memory): those are accept errors too, never the end of the accept loop.
asio::awaitable<AcceptOutcome> accept_onto(asio::ip::tcp::acceptor& listener, asio::io_context& loop) {
  try {
    auto [ec, socket] = co_await listener.async_accept(loop, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return os_error_text(ec.value());
    co_return std::move(socket);
  } catch (const boost::system::system_error& failure) {
    co_return os_error_text(std::error_code(failure.code()));
  } catch (const std::exception& failure) {
    co_return std::string(failure.what());
  }
}

}  // namespace

asio::awaitable<void> run_server(BuiltServer& server, net::BlockingPool& blocking, net::EventLoops& loops) {
  auto executor = co_await asio::this_coro::executor;
  // The state sweep and, with persistence, the queue save run until the process ends; the
  // first run of each is at once.
  {
    auto sweep_context = signaling::signaling_context_for(server.state);
    auto& context = *sweep_context;
    const auto idle_limit =
        std::chrono::seconds(server.state.config->connection_timeout_secs) + signaling::kSweepIdleSlack;
    asio::co_spawn(asio::make_strand(executor),
                   signaling::state_sweep_task(std::move(sweep_context), context,
                                               circuits::circuit_sweep_hooks(circuits::circuit_context_for(server.state)),
                                               idle_limit),
                   asio::detached);
  }
  if (server.persistence) {
    asio::co_spawn(asio::make_strand(executor), queue_save_task(server.state, server.persistence, blocking),
                   asio::detached);
  }
  const bool proxy_protocol = server.state.config->proxy_protocol;
  // Built once: every connection shares the configuration, the tables and the handlers.
  const auto session_context = session_context_for(server.state);
  const auto proxy_refusals = std::make_shared<PacedCount>(kProxyRefusalWarningInterval);
  for (;;) {
    // The socket belongs to its loop from the start: it is registered with that loop's
    // reactor, and the connection's every step runs there.
    AcceptOutcome accepted = co_await accept_onto(server.listener, loops.next());
    if (cancelled(co_await asio::this_coro::cancellation_state)) co_return;
    if (const std::string* failure = std::get_if<std::string>(&accepted)) {
      MORVI_LOG_ERROR(log_target::kServer, "Accept error: {}", *failure);
      asio::steady_timer pause(executor, kAcceptErrorPause);
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      if (cancelled(co_await asio::this_coro::cancellation_state)) co_return;
      continue;
    }
    auto& socket = std::get<asio::ip::tcp::socket>(accepted);
    boost::system::error_code peer_error;
    const TcpEndpoint peer = socket.remote_endpoint(peer_error);
    if (peer_error) continue;  // the peer is already gone; the socket closes here
    auto permit = admit_connection(*server.limiter, peer.address(), proxy_protocol);
    if (!permit) continue;  // refused: closed without a byte written
    // Frames are small and latency-bound (acks, relay packets): send each at once instead of
    // letting Nagle's algorithm hold it for the peer's delayed ACK.
    boost::system::error_code nodelay_error;
    socket.set_option(asio::ip::tcp::no_delay(true), nodelay_error);
    auto on_loop = socket.get_executor();
    asio::co_spawn(on_loop,
                   accept_connection(AcceptedConnection{
                       .stream = std::move(socket),
                       .peer = peer,
                       .state = server.state,
                       .session = session_context,
                       .decoy = server.decoy.clone(),
                       .tls = server.tls,
                       .permit = std::move(permit).value(),
                       .limiter = server.limiter,
                       .proxy_protocol = proxy_protocol,
                       .proxy_refusals = proxy_refusals,
                   }),
                   asio::detached);
  }
}

asio::awaitable<Status> run_main_loop(BuiltServer server, net::BlockingPool& blocking, net::EventLoops& loops) {
  using namespace asio::experimental::awaitable_operators;
  // The loser branches are cancelled when one completes: a signal stops the accept loop.
  auto outcome = co_await (run_server(server, blocking, loops) || next_signal(*server.sigterm, "SIGTERM") ||
                           next_signal(*server.sigint, "SIGINT"));
  std::string_view signal_name = outcome.index() == 1 ? std::get<1>(outcome) : std::get<2>(outcome);
  // Shutdown: no more accepts.
  boost::system::error_code ignored;
  server.listener.close(ignored);
  // The final save; a save of the periodic task still running is waited for by its lock.
  if (server.persistence) co_await final_queue_save(server.state, server.persistence, blocking, signal_name);
  MORVI_LOG_INFO(log_target::kServer, "{}: exiting", signal_name);
  co_return Status{};
}

}  // namespace morvi::app
