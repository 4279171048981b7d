#include "signaling/state_sweep_task.hpp"

#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/unix_time.hpp"
#include "sessions/log_tags.hpp"

namespace morvi::signaling {

LiveSet live_clients(const sessions::ClientsMap& clients) {
  LiveSet live;
  clients.for_each([&](const ClientId& id, const sessions::ClientHandle&) { live.insert(id); });
  return live;
}

std::size_t close_idle_clients(sessions::ClientsMap& clients, SweepInstant now, std::chrono::nanoseconds idle_limit) {
  // Tokens are cancelled after the walk: cancelling runs callbacks that may reach the map.
  std::vector<std::pair<ClientId, CancellationToken>> idle;
  clients.for_each([&](const ClientId& id, const sessions::ClientHandle& h) {
    // A connection inside a handler has not read what the client sent meanwhile: its read
    // loop judges it once it has.
    if (!h.in_handler && is_idle(now, h.last_activity, idle_limit)) idle.emplace_back(id, h.outbound.cancel);
  });
  for (auto& [id, token] : idle) {
    token.cancel();
    MORVI_LOG_DEBUG(log_target::kSignaling, "Closing idle client {}", sessions::log_tag_id(id));
  }
  return idle.size();
}

void run_sweep_tick(SignalingContext& ctx, const CircuitSweepHooks& hooks, std::chrono::nanoseconds idle_limit,
                    SweepInstant now, std::uint64_t now_unix) {
  close_idle_clients(ctx.clients, now, idle_limit);
  sweep_state(now, now_unix, live_clients(ctx.clients), ctx.offline, ctx.ttl_secs, hooks);
}

boost::asio::awaitable<void> state_sweep_task(std::shared_ptr<void> keep_alive, SignalingContext& ctx,
                                              CircuitSweepHooks hooks, std::chrono::nanoseconds idle_limit) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  auto next = std::chrono::steady_clock::now();  // the first run happens at once
  for (;;) {
    timer.expires_at(next);
    co_await timer.async_wait(boost::asio::use_awaitable);
    next += kSweepPeriod;
    run_guarded(kSweepTaskName, [&] {
      run_sweep_tick(ctx, hooks, idle_limit, std::chrono::steady_clock::now(), core::unix_now());
    });
  }
  (void)keep_alive;
}

}  // namespace morvi::signaling
