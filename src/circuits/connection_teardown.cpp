#include "circuits/connection_teardown.hpp"

#include <mutex>
#include <optional>

#include "circuits/pair_locks.hpp"
#include "circuits/pair_teardown.hpp"

namespace morvi::circuits {

std::vector<MadeAsk> pending_asks_of(const FairShare& pending, const ClientId& client) {
  std::vector<MadeAsk> made;
  pending.asks().for_each([&](const AskKey& key, const PendingAsk& ask) {
    if (ask.client_id == client) made.push_back(MadeAsk{key, ask.asked_at, ask.client_id});
  });
  return made;
}

void release_unchanged_asks(FairShare& pending, const std::vector<MadeAsk>& made) {
  // Destroyed after the lock: an ask may hold the last reference to its bundle.
  std::vector<PendingAsk> removed;
  std::lock_guard lock(pending.mutex());
  for (const MadeAsk& m : made) {
    std::optional<PendingAsk> ask = pending.asks().remove_if(
        m.key, [&](const PendingAsk& a) { return a.asked_at == m.asked_at && a.client_id == m.client; });
    if (!ask) continue;
    pending.forget(m.key, ask->asked_at, ask->source);
    removed.push_back(std::move(*ask));
  }
}

void release_pending_asks(CircuitContext& ctx, const ClientId& client) {
  release_unchanged_asks(ctx.tables.pending, pending_asks_of(ctx.tables.pending, client));
}

namespace {

// The member's identity already speaks through another connection that has made its first
// ask since publishing and is not closing.
bool member_is_back(const CircuitContext& ctx, const IdentityTag& owner, const ClientId& client) {
  const std::optional<ClientId> holder = ctx.directory.identity_holder(owner);
  return holder && *holder != client && ctx.directory.is_resumed(*holder);
}

// Ends the blinded pair when its lock is free and one of its slots is the closed connection.
bool end_blind_pair_now(CircuitContext& ctx, const BlindTag& tag, const ClientId& client) {
  std::optional<PairLockGuard> guard = try_lock_blind(tag.bytes);
  if (!guard) return false;
  std::optional<BlindRow> row = ctx.tables.blind_pairs.remove_if(
      tag, [&](const BlindRow& r) { return r.client_a == client || r.client_b == client; });
  if (!row) return false;
  teardown_circuit_pair(*row, ctx.tables, ctx.directory, std::nullopt);
  return true;
}

void record_membership(CircuitContext& ctx, const IdentityTag& owner, const CircuitId& id) {
  if (!ctx.tables.circuits.contains(id)) return;  // ended meanwhile: nothing for a first ask to end
  ctx.tables.blind_memberships.with_or_insert(
      owner, [] { return std::vector<CircuitId>{}; }, [&](std::vector<CircuitId>& list) { list.push_back(id); });
}

void release_blind_side(CircuitContext& ctx, const ClientId& client, const CircuitId& id, const CircuitLeg& leg,
                        bool peer_live, Instant now) {
  const BlindTag tag{leg.row.tag};
  (void)ctx.tables.blind_pairs.with(tag, [&](BlindRow& row) {
    if (!row.waiting_since) row.waiting_since = now;
  });
  const bool back = member_is_back(ctx, leg.owner_identity, client);
  if ((!peer_live || back) && end_blind_pair_now(ctx, tag, client)) return;
  record_membership(ctx, leg.owner_identity, id);
}

}  // namespace

void release_circuits(CircuitContext& ctx, const ClientId& client, const ConnectionCircuits& removed, Instant now) {
  for (const auto& entry : removed.circuits) {
    const CircuitId& id = entry.first;
    const std::optional<CircuitLeg> leg = ctx.tables.circuits.get(id);
    // A side resumed on a newer connection is that connection's to release.
    if (!leg || leg->owner_client != client) continue;
    const bool peer_live = ctx.directory.is_registered(leg->peer_client);
    if (leg->row.kind == AskKey::kBlind) {
      release_blind_side(ctx, client, id, *leg, peer_live, now);
      continue;
    }
    if (peer_live) continue;
    (void)ctx.tables.pairs.with(PairTag{leg->row.tag}, [&](PairRow& row) {
      if (!row.pending_since) row.pending_since = now;
    });
  }
}

}  // namespace morvi::circuits
