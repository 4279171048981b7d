/*
 * Takes circuit pairs apart and decides when a stored pair row has outlived its members. Removing
 * a row from its table comes first; the row then drives the removal of both legs, the notices to
 * their owners and the release of the pair's shares. The staleness checks change nothing: they
 * combine the row's timers, the legs still stored, the caller's live set and the client directory
 * into a verdict for the caller to act on.
 */
#include "circuits/pair_teardown.hpp"

#include <algorithm>
#include <array>

#include "base/log.hpp"
#include "metrics/metrics.hpp"

namespace morvi::circuits {
namespace {

// Removes one leg and its traces; the removed leg, if there was one.
std::optional<CircuitLeg> remove_leg(const CircuitId& id, CircuitTables& tables, ClientDirectory& clients,
                                     const std::optional<ClientId>& spare, const std::optional<ClientId>& asker) {
  // Taking the leg out of the table gates everything below: a leg that is already gone lowers no
  // gauge and sends no second notice.
  std::optional<CircuitLeg> leg = tables.circuits.remove(id);
  if (!leg) {
    return std::nullopt;
  }
  drop_blind_membership(leg->owner_identity, id, tables);
  metrics::circuits_total().dec();
  const bool registered = clients.with_circuits(leg->owner_client, [&](ConnectionCircuits& c) {
    c.circuits.erase(id);
    c.created_circuits.erase(id);
  });
  // An empty spare or asker equals no client, so without them each registered owner gets a notice.
  // The spared client's circuit sets are still cleaned above; only its message is skipped.
  if (registered && spare != leg->owner_client) {
    const protocol::control::CircuitClosed closed{id, 0};
    if (asker == leg->owner_client) {
      (void)clients.try_reply_control(leg->owner_client, closed);
    } else {
      (void)clients.send_notice(leg->owner_client, closed);
    }
  }
  return leg;
}

}  // namespace

void teardown_circuit_pair(const PairRow& row, CircuitTables& tables, ClientDirectory& clients,
                           const std::optional<ClientId>& spare, const std::optional<ClientId>& asker) {
  (void)remove_leg(row.circuit_a, tables, clients, spare, asker);
  (void)remove_leg(row.circuit_b, tables, clients, spare, asker);
  // Released once per row, even when one or both legs were already missing, because the shares
  // belong to the pair and not to its legs.
  tables.pair_shares.release({row.source_a, row.identity_a}, {row.source_b, row.identity_b});
  MORVI_LOG_DEBUG(log_target::kCircuits, "Circuit pair torn down");
}

void teardown_circuit_pair(const BlindRow& row, CircuitTables& tables, ClientDirectory& clients,
                           const std::optional<ClientId>& spare, const std::optional<ClientId>& asker) {
  (void)remove_leg(row.circuit_a, tables, clients, spare, asker);
  (void)remove_leg(row.circuit_b, tables, clients, spare, asker);
  // The row carries the identities its shares were counted under, so the release does not
  // depend on a leg still being there: a row is removed once, and released once.
  tables.pair_shares.release({row.source_a, row.identity_a}, {row.source_b, row.identity_b});
  MORVI_LOG_DEBUG(log_target::kCircuits, "Circuit pair torn down");
}

void remove_pair_row(const PairTag& tag, CircuitTables& tables, ClientDirectory& clients,
                     const std::optional<ClientId>& spare, const std::optional<ClientId>& asker) {
  // Only a call that actually gets the row out tears it down, so repeating the call for the same
  // tag does not release the shares twice.
  if (std::optional<PairRow> row = tables.pairs.remove(tag)) {
    teardown_circuit_pair(*row, tables, clients, spare, asker);
  }
}

bool remove_blind_row(const BlindTag& tag, CircuitTables& tables, ClientDirectory& clients,
                      const std::optional<ClientId>& spare, const std::optional<ClientId>& asker) {
  if (std::optional<BlindRow> row = tables.blind_pairs.remove(tag)) {
    teardown_circuit_pair(*row, tables, clients, spare, asker);
    return true;
  }
  return false;
}

void drop_blind_membership(const IdentityTag& owner, const CircuitId& circuit, CircuitTables& tables) {
  // An owner without a list yields no value, which value_or turns into false, so nothing further
  // is removed.
  const bool now_empty = tables.blind_memberships
                             .with(owner,
                                   [&](std::vector<CircuitId>& list) {
                                     std::erase(list, circuit);
                                     return list.empty();
                                   })
                             .value_or(false);
  // The emptiness is tested again inside remove_if because the list may have gained a circuit
  // since the first call; erasing on the old answer would lose that entry.
  if (now_empty) {
    (void)tables.blind_memberships.remove_if(owner, [](const std::vector<CircuitId>& l) { return l.empty(); });
  }
}

// Either source is enough: a client absent from the passed set still counts as live while the
// directory has it registered.
bool still_live(const ClientId& client, const LiveSet& live, const ClientDirectory& clients) {
  return live.contains(client) || clients.is_registered(client);
}

bool pair_row_has_live_member(const PairRow& row, const LiveSet& live, const CircuitTables& tables,
                              const ClientDirectory& clients) {
  // One leg is enough, since it names both its owner and its peer; the second is tried only when
  // the first is gone. With neither leg left the answer is false.
  std::optional<CircuitLeg> leg = tables.circuits.get(row.circuit_a);
  if (!leg) {
    leg = tables.circuits.get(row.circuit_b);
  }
  return leg && (still_live(leg->owner_client, live, clients) || still_live(leg->peer_client, live, clients));
}

namespace {

// True when a leg's owner is no longer live but its identity is now held by a different client
// that is in the live set and passes accept. Registration alone does not qualify the new holder,
// so an empty live set always gives false. A missing leg is skipped and the other can still
// decide.
template <class Row, class Accept>
bool member_moved(const Row& row, const LiveSet& live, const CircuitTables& tables, const ClientDirectory& clients,
                  Accept accept) {
  for (const CircuitId& id : std::array{row.circuit_a, row.circuit_b}) {
    const std::optional<CircuitLeg> leg = tables.circuits.get(id);
    if (!leg) {
      continue;
    }
    if (still_live(leg->owner_client, live, clients)) {
      continue;
    }
    const std::optional<ClientId> holder = clients.identity_holder(leg->owner_identity);
    if (!holder || *holder == leg->owner_client || live.empty()) {
      continue;
    }
    if (live.contains(*holder) && accept(*holder)) {
      return true;
    }
  }
  return false;
}

bool no_leg_left(const CircuitId& a, const CircuitId& b, const CircuitTables& tables) {
  return !tables.circuits.contains(a) && !tables.circuits.contains(b);
}

}  // namespace

bool pair_row_member_moved(const PairRow& row, const LiveSet& live, const CircuitTables& tables,
                           const ClientDirectory& clients) {
  return member_moved(row, live, tables, clients, [](const ClientId&) { return true; });
}

bool pair_row_is_stale(Instant now, const PairRow& row, const LiveSet& live, const CircuitTables& tables,
                       const ClientDirectory& clients) {
  // Age alone does not condemn a pending row: while either member is live, the check falls through
  // to the tests below.
  if (row.pending_since && older_than(now, *row.pending_since, kRowWaitLimit) &&
      !pair_row_has_live_member(row, live, tables, clients)) {
    return true;
  }
  // The member must have been gone past the limit and its identity must have turned up on another
  // live client; a member that merely left does not make the row stale here.
  if (row.member_left_at && older_than(now, *row.member_left_at, kMemberLeftLimit) &&
      pair_row_member_moved(row, live, tables, clients)) {
    return true;
  }
  // Needs no timer: a row with neither circuit stored is stale at any age, while one remaining leg
  // keeps it.
  return no_leg_left(row.circuit_a, row.circuit_b, tables);
}

bool blind_row_member_moved(const BlindRow& row, const LiveSet& live, const CircuitTables& tables,
                            const ClientDirectory& clients) {
  // Stricter than for a mutual pair: the identity's new connection must also be marked as resumed
  // in the directory.
  return member_moved(row, live, tables, clients, [&](const ClientId& c) { return clients.is_resumed(c); });
}

bool blind_row_is_stale(Instant now, const BlindRow& row, const LiveSet& live, const CircuitTables& tables,
                        const ClientDirectory& clients) {
  // Unlike a pending mutual pair, a waiting blinded row goes stale on age alone, even with both
  // clients live.
  if (row.waiting_since && older_than(now, *row.waiting_since, kRowWaitLimit)) {
    return true;
  }
  if (blind_row_member_moved(row, live, tables, clients)) {
    return true;
  }
  // Uses the clients recorded in the row, so it works without any leg; one live client is enough
  // to pass this test.
  if (!still_live(row.client_a, live, clients) && !still_live(row.client_b, live, clients)) {
    return true;
  }
  return no_leg_left(row.circuit_a, row.circuit_b, tables);
}

}  // namespace morvi::circuits
