#include "circuits/circuit_hooks.hpp"

#include <vector>

#include "circuits/circuit_sweep.hpp"
#include "circuits/control_handler.hpp"
#include "circuits/pair_locks.hpp"
#include "circuits/pair_teardown.hpp"
#include "circuits/relay_routing.hpp"

namespace morvi::circuits {

void release_pending_asks(CircuitContext& ctx, const ClientId& client) {
  std::vector<AskKey> made;
  ctx.tables.pending.asks().for_each([&](const AskKey& key, const PendingAsk& ask) {
    if (ask.client_id == client) made.push_back(key);
  });
  for (const AskKey& key : made) {
    (void)ctx.tables.pending.remove_if(key, [&](const PendingAsk& ask) { return ask.client_id == client; });
  }
}

namespace {

// Ends a blinded pair the closed connection held a slot of, when its lock is free.
bool end_blind_pair_now(CircuitContext& ctx, const BlindTag& tag, const ClientId& client) {
  std::optional<PairLockGuard> guard = try_lock_blind(tag.bytes);
  if (!guard) return false;
  std::optional<BlindRow> row = ctx.tables.blind_pairs.remove_if(
      tag, [&](const BlindRow& r) { return r.client_a == client || r.client_b == client; });
  if (!row) return false;
  teardown_circuit_pair(*row, ctx.tables, ctx.directory, std::nullopt);
  return true;
}

}  // namespace

void release_circuits(CircuitContext& ctx, const ClientId& client, const ConnectionCircuits& removed,
                      const std::optional<sessions::IdentityKey>& identity, Instant now) {
  std::optional<IdentityTag> tag;
  bool moved_on = false;  // the identity already speaks through a connection that asked again
  if (identity) {
    tag = sessions::id_tag(*identity);
    const std::optional<ClientId> holder = ctx.identities.get(*tag);
    moved_on = holder && *holder != client && ctx.directory.is_resumed(*holder);
  }
  for (const auto& entry : removed.circuits) {
    const CircuitId& id = entry.first;
    const std::optional<CircuitLeg> leg = ctx.tables.circuits.get(id);
    if (!leg) continue;
    if (leg->row.kind == AskKey::kPair) {
      (void)ctx.tables.pairs.with(PairTag{leg->row.tag}, [&](PairRow& row) {
        if (!row.pending_since) row.pending_since = now;
      });
      continue;
    }
    if (leg->row.kind != AskKey::kBlind) continue;
    const BlindTag blind{leg->row.tag};
    bool holds_slot = false;
    (void)ctx.tables.blind_pairs.with(blind, [&](BlindRow& row) {
      if (!row.waiting_since) row.waiting_since = now;
      holds_slot = row.client_a == client || row.client_b == client;
    });
    const bool ended = holds_slot && (!identity || moved_on) && end_blind_pair_now(ctx, blind, client);
    if (!ended && tag) {
      ctx.tables.blind_memberships.with_or_insert(
          *tag, [] { return std::vector<CircuitId>{}; }, [&](std::vector<CircuitId>& list) { list.push_back(id); });
    }
  }
}

signaling::TeardownHooks circuit_teardown_hooks(std::shared_ptr<CircuitContext> ctx) {
  signaling::TeardownHooks hooks;
  hooks.release_pending_asks = [ctx](const ClientId& client, std::chrono::steady_clock::time_point) {
    release_pending_asks(*ctx, client);
  };
  hooks.release_circuits = [ctx](const ClientId& client, sessions::ClientHandle& removed,
                                 std::chrono::steady_clock::time_point now) {
    release_circuits(*ctx, client, removed.circuits, removed.identity, now);
  };
  return hooks;
}

signaling::CircuitSweepHooks circuit_sweep_hooks(std::shared_ptr<CircuitContext> ctx) {
  signaling::CircuitSweepHooks hooks;
  hooks.trim_ask_windows = [ctx](signaling::SweepInstant now) {
    (void)ctx->clients.retain([&](const ClientId&, sessions::ClientHandle& h) {
      h.circuits.asks.trim(now);
      return true;
    });
  };
  hooks.sweep_circuits = [ctx](signaling::SweepInstant now, const LiveSet& live) {
    return sweep_circuits(now, live, ctx->tables, ctx->directory, ctx->row_locks);
  };
  return hooks;
}

void add_circuit_handlers(sessions::SessionHandlers& handlers, std::shared_ptr<CircuitContext> ctx) {
  handlers.relay = [ctx](ClientId client, protocol::RelayPacket packet) {
    return route_relay_packet(*ctx, client, std::move(packet));
  };
  handlers.control = [ctx](ClientId client, protocol::ControlMessage message) {
    return handle_control_message(*ctx, client, std::move(message));
  };
}

}  // namespace morvi::circuits
