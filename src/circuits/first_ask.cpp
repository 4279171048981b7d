/*
 * Runs, once per connection, the work that a member's return makes due: stored items are handed
 * over first, then the blinded pairs left from an earlier connection are ended. Both steps take
 * the identity lock anew and check after the wait that the identity still names this connection,
 * because another one may have published meanwhile. Each listed circuit id is then checked again
 * on its own before its pair is torn down.
 */
#include "circuits/first_ask.hpp"

#include "base/log.hpp"
#include "circuits/pair_locks.hpp"
#include "circuits/pair_teardown.hpp"
#include "metrics/metrics.hpp"
#include "signaling/offline_delivery.hpp"

namespace morvi::circuits {
namespace {

bool names(const sessions::IdentityIndex& identities, const IdentityTag& tag, const ClientId& client) {
  return identities.get(tag) == client;
}

// Ends the blinded pair of one listed side when that side's old connection is gone.
boost::asio::awaitable<void> end_stale_membership(CircuitContext& ctx, const IdentityTag& tag, const CircuitId& id) {
  // A first look without the blind lock, to skip ids that need no work; the row is read and the
  // connection checked again once the lock is held.
  const std::optional<CircuitLeg> leg = ctx.tables.circuits.get(id);
  if (!leg || leg->owner_identity != tag || leg->row.kind != AskKey::kBlind ||
      ctx.clients.contains(leg->owner_client)) {
    co_return;
  }
  const BlindTag blind{leg->row.tag};
  auto guard = co_await lock_pair(init_blind_locks(), blind.bytes);
  if (!guard) co_return;
  const std::optional<BlindRow> row = ctx.tables.blind_pairs.get(blind);
  if (!row) co_return;
  // Tests just the slot this id stands in; the other member's connection does not matter here.
  const bool slot_gone = (row->circuit_a == id && !ctx.clients.contains(row->client_a)) ||
                         (row->circuit_b == id && !ctx.clients.contains(row->client_b));
  if (!slot_gone) co_return;
  // Removes the row only if it is still the one read above; a newer row under the same tag has
  // other circuit ids and stays.
  std::optional<BlindRow> removed = ctx.tables.blind_pairs.remove_if(blind, [&](const BlindRow& r) {
    return r.created_at == row->created_at && r.circuit_a == row->circuit_a && r.circuit_b == row->circuit_b;
  });
  if (!removed) co_return;
  teardown_circuit_pair(*removed, ctx.tables, ctx.directory, std::nullopt);
  metrics::blind_rows_ended_at_publish_total().inc();
  MORVI_LOG_TRACE(log_target::kCircuits, "Blinded pair torn down: its member published again");
}

}  // namespace

boost::asio::awaitable<void> first_ask_work(CircuitContext& ctx, ClientId client) {
  const std::optional<sessions::IdentityKey> identity =
      ctx.clients
          .with(client,
                [](sessions::ClientHandle& h) -> std::optional<sessions::IdentityKey> {
                  // Test and set happen in one with() call, so a second ask on the connection
                  // finds the flag set and stops.
                  if (!h.identity || h.circuits.first_ask_done) return std::nullopt;
                  h.circuits.first_ask_done = true;
                  return h.identity;
                })
          .value_or(std::nullopt);
  if (!identity) co_return;
  const IdentityTag tag = sessions::id_tag(*identity);

  std::optional<signaling::PendingDelivery> pending;
  {
    auto guard = co_await lock_identity(tag.bytes);
    if (!guard) co_return;
    if (names(ctx.identities, tag, client)) pending = signaling::find_pending_for_identity(ctx.signaling.offline, tag);
  }
  if (pending) co_await signaling::deliver_offline_items(ctx.signaling, std::move(*pending), client);

  if (!ctx.tables.blind_memberships.contains(tag)) co_return;
  auto guard = co_await lock_identity(tag.bytes);
  if (!guard || !names(ctx.identities, tag, client)) co_return;
  const std::optional<std::vector<CircuitId>> listed = ctx.tables.blind_memberships.remove(tag);
  if (!listed) co_return;
  for (const CircuitId& id : *listed) co_await end_stale_membership(ctx, tag, id);
}

}  // namespace morvi::circuits
