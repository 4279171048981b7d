/*
 * Clears circuit state that nothing live holds any longer, in a fixed order: asks, membership
 * lists, the two kinds of pair rows, and single legs last. Asks, rows and legs are first collected
 * and then tested again as they are removed, because other tasks change the tables in between.
 * Rows and legs are removed only inside try_with_row_lock. Pairs that survive get stamps telling
 * since when a member has been missing, and these carry over from one run to the next.
 */
#include "circuits/circuit_sweep.hpp"

#include <tuple>
#include <unordered_set>
#include <vector>

#include "circuits/pair_teardown.hpp"
#include "metrics/metrics.hpp"

namespace morvi::circuits {
namespace {

// Returns the number of asks removed. Absence from the snapshot only makes an ask a candidate,
// while age alone is enough to remove it, even for a connected client.
std::size_t sweep_stale_asks(Instant now, const LiveSet& live, CircuitTables& tables, const ClientDirectory& clients) {
  std::vector<std::tuple<AskKey, Instant, ClientId>> stale;
  tables.pending.asks().for_each([&](const AskKey& key, const PendingAsk& ask) {
    // Example: an ask half as old as kAskMaxAge, from a client that registered after the snapshot,
    // is collected here and then kept by the is_registered test below.
    if (older_than(now, ask.asked_at, kAskMaxAge) || !live.contains(ask.client_id)) {
      stale.emplace_back(key, ask.asked_at, ask.client_id);
    }
  });
  std::size_t removed = 0;
  // Counts blind asks past the age limit only. One removed early because its client is gone adds
  // to `removed` but not to this.
  std::uint64_t expired_blind = 0;
  for (const auto& entry : stale) {
    const AskKey& key = std::get<0>(entry);
    const Instant asked_at = std::get<1>(entry);
    const ClientId& client = std::get<2>(entry);
    // Not in the snapshot, but registered since: a fresh ask of a live connection stays.
    if (!older_than(now, asked_at, kAskMaxAge) && clients.is_registered(client)) {
      continue;
    }
    // Only the ask that was collected: one replaced meanwhile stays.
    const bool gone = tables.pending
                          .remove_if(key,
                                     [&](const PendingAsk& a) { return a.asked_at == asked_at && a.client_id == client; })
                          .has_value();
    if (gone) {
      ++removed;
      if (key.kind == AskKey::kBlind && older_than(now, asked_at, kAskMaxAge)) {
        ++expired_blind;
      }
    }
  }
  if (expired_blind != 0) {
    metrics::blind_asks_expired_total().inc(expired_blind);
  }
  return removed;
}

// Takes circuits that no longer exist out of the identities' lists. An id appended after the
// collecting pass is not in `gone`, so it stays listed for a later run to judge.
void prune_blind_memberships(CircuitTables& tables) {
  // Look the legs up outside the membership shards, then prune under each entry's lock.
  std::vector<CircuitId> listed;
  tables.blind_memberships.for_each([&](const IdentityTag&, const std::vector<CircuitId>& list) {
    listed.insert(listed.end(), list.begin(), list.end());
  });
  std::unordered_set<CircuitId, ByteArrayHash> gone;
  for (const CircuitId& id : listed) {
    if (!tables.circuits.contains(id)) {
      gone.insert(id);
    }
  }
  (void)tables.blind_memberships.retain([&](const IdentityTag&, std::vector<CircuitId>& list) {
    std::erase_if(list, [&](const CircuitId& id) { return gone.contains(id); });
    // An emptied list goes with its key. With A missing from the circuits table, {A, B} becomes
    // {B} and stays, while {A} becomes empty and its entry is dropped.
    return !list.empty();
  });
}

// Tells a row from another one made later under the same tag. The time stamps the sweep writes are
// left out, so a row that was merely stamped in between still counts as the same.
template <class Row>
bool same_row(const Row& a, const Row& b) {
  return a.created_at == b.created_at && a.circuit_a == b.circuit_a && a.circuit_b == b.circuit_b;
}

// Works in two halves: stale rows are torn down first, then the rows still in the table have their
// stamps set or cleared. Returns the number of rows torn down.
std::size_t sweep_pairs(Instant now, const LiveSet& live, CircuitTables& tables, ClientDirectory& clients,
                        const TryWithRowLock& try_with_row_lock) {
  std::vector<PairTag> stale;
  tables.pairs.for_each([&](const PairTag& tag, const PairRow& row) {
    if (pair_row_is_stale(now, row, live, tables, clients)) {
      stale.push_back(tag);
    }
  });
  std::size_t orphaned = 0;
  for (const PairTag& tag : stale) {
    (void)try_with_row_lock(AskKey::pair(tag), [&] {
      // The row is read afresh under its lock: since it was collected it may have been ended, made
      // anew or taken up again by a member.
      const std::optional<PairRow> seen = tables.pairs.get(tag);
      if (!seen || !pair_row_is_stale(now, *seen, live, tables, clients)) {
        return;
      }
      // Staleness was decided above on the copy, so this predicate, which runs under a shard,
      // compares plain fields and reaches no other table.
      std::optional<PairRow> row = tables.pairs.remove_if(tag, [&](const PairRow& r) { return same_row(r, *seen); });
      if (row) {
        teardown_circuit_pair(*row, tables, clients, std::nullopt);
        // Counted only when this call took the row out, so a removal lost to another task adds
        // nothing.
        ++orphaned;
      }
    });
  }
  // Decide per row outside the table's shards (the predicates read the circuits table and
  // the identity index), then write each stamp under its own shard.
  std::vector<std::pair<PairTag, PairRow>> rows;
  // Copied after the removals, so rows torn down above are not stamped.
  tables.pairs.for_each([&](const PairTag& tag, const PairRow& row) { rows.emplace_back(tag, row); });
  std::unordered_set<PairTag> moved;
  std::vector<std::pair<PairTag, bool>> liveness;
  for (const auto& [tag, row] : rows) {
    if (pair_row_member_moved(row, live, tables, clients)) {
      moved.insert(tag);
    }
    liveness.emplace_back(tag, pair_row_has_live_member(row, live, tables, clients));
  }
  for (const auto& entry : liveness) {
    const PairTag& tag = entry.first;
    const bool has_live = entry.second;
    (void)tables.pairs.with(tag, [&](PairRow& row) {
      // pending_since keeps the first moment without a live member. Stamped at 10, it is still 10
      // in a run at 20; a live member at 30 clears it, and a new absence seen at 40 starts from
      // 40.
      if (has_live) {
        row.pending_since.reset();
      } else if (!row.pending_since) {
        row.pending_since = now;
      }
      // member_left_at follows the same pattern for a moved member: the first sighting is kept,
      // and a run that finds no move clears it.
      if (moved.contains(tag)) {
        if (!row.member_left_at) {
          row.member_left_at = now;
        }
      } else {
        row.member_left_at.reset();
      }
    });
  }
  return orphaned;
}

// Removes rows the way sweep_pairs does, but keeps one stamp, waiting_since, in place of two.
std::size_t sweep_blind_pairs(Instant now, const LiveSet& live, CircuitTables& tables, ClientDirectory& clients,
                              const TryWithRowLock& try_with_row_lock) {
  std::vector<BlindTag> stale;
  tables.blind_pairs.for_each([&](const BlindTag& tag, const BlindRow& row) {
    if (blind_row_is_stale(now, row, live, tables, clients)) {
      stale.push_back(tag);
    }
  });
  std::size_t orphaned = 0;
  for (const BlindTag& tag : stale) {
    (void)try_with_row_lock(AskKey::blind(tag), [&] {
      const std::optional<BlindRow> seen = tables.blind_pairs.get(tag);
      if (!seen || !blind_row_is_stale(now, *seen, live, tables, clients)) {
        return;
      }
      std::optional<BlindRow> row =
          tables.blind_pairs.remove_if(tag, [&](const BlindRow& r) { return same_row(r, *seen); });
      if (row) {
        teardown_circuit_pair(*row, tables, clients, std::nullopt);
        ++orphaned;
      }
    });
  }
  (void)tables.blind_pairs.retain([&](const BlindTag&, BlindRow& row) {
    // Both sides must be live to clear the stamp. With client_a connected and client_b gone, the
    // row is stamped on the first run and keeps that time until both are live in the same run.
    if (still_live(row.client_a, live, clients) && still_live(row.client_b, live, clients)) {
      row.waiting_since.reset();
    } else if (!row.waiting_since) {
      row.waiting_since = now;
    }
    // Keeps every entry: retain serves here only to visit and update the rows in place.
    return true;
  });
  return orphaned;
}

// A leg whose row is gone, or whose row names other circuits, can no longer be ended by
// any row's teardown: remove it here so that it neither routes nor counts for ever.
void sweep_orphan_legs(CircuitTables& tables, ClientDirectory& clients, const TryWithRowLock& try_with_row_lock) {
  // Whether the row named by `key` exists and still lists `id` as one of its two circuits. A
  // missing row gives false through value_or.
  auto row_holds = [&](const AskKey& key, const CircuitId& id) {
    if (key.kind == AskKey::kBlind) {
      return tables.blind_pairs.with_shared(BlindTag{key.tag}, [&](const BlindRow& r) {
                                 return r.circuit_a == id || r.circuit_b == id;
                               }).value_or(false);
    }
    if (key.kind == AskKey::kPair) {
      return tables.pairs.with_shared(PairTag{key.tag}, [&](const PairRow& r) {
                           return r.circuit_a == id || r.circuit_b == id;
                         }).value_or(false);
    }
    return false;
  };
  // Copied first because row_holds reads the pair tables, which must not happen under a shard of
  // the circuits table.
  std::vector<std::pair<CircuitId, AskKey>> legs;
  tables.circuits.for_each([&](const CircuitId& id, const CircuitLeg& leg) { legs.emplace_back(id, leg.row); });
  for (const auto& [id, key] : legs) {
    // Legs of kind kNoRow have no row to be checked against, so they are left alone. The test
    // without the lock spares healthy legs a lock attempt.
    if (key.kind == AskKey::kNoRow || row_holds(key, id)) {
      continue;
    }
    // Under the row's lock no pair of this tag is being made, so a leg without its row
    // really is left over.
    (void)try_with_row_lock(key, [&, id = id, key = key] {
      if (row_holds(key, id)) {
        return;
      }
      // A leg that has been tied to another row since it was collected no longer matches `key` and
      // stays.
      std::optional<CircuitLeg> leg = tables.circuits.remove_if(id, [&](const CircuitLeg& l) { return l.row == key; });
      if (!leg) {
        return;
      }
      drop_blind_membership(leg->owner_identity, id, tables);
      // Reached only after this call removed the leg, so a leg ended by another task does not
      // lower the gauge twice.
      metrics::circuits_total().dec();
      // The notice is sent after with_circuits has returned, since its callback must not reach the
      // directory again. An unregistered owner gives false and gets no notice.
      if (clients.with_circuits(leg->owner_client, [&](ConnectionCircuits& c) {
            c.circuits.erase(id);
            c.created_circuits.erase(id);
          })) {
        (void)clients.send_notice(leg->owner_client, protocol::control::CircuitClosed{id, 0});
      }
    });
  }
}

}  // namespace

CircuitSweepCounts sweep_circuits(Instant now, const LiveSet& live, CircuitTables& tables, ClientDirectory& clients,
                                  const TryWithRowLock& try_with_row_lock) {
  CircuitSweepCounts counts;
  counts.stale_asks = sweep_stale_asks(now, live, tables, clients);
  prune_blind_memberships(tables);
  counts.orphaned_pairs = sweep_pairs(now, live, tables, clients, try_with_row_lock);
  counts.orphaned_pairs += sweep_blind_pairs(now, live, tables, clients, try_with_row_lock);
  // Runs after both pair sweeps, so it also sees legs whose rows went in this run. What it removes
  // is not part of the returned counts.
  sweep_orphan_legs(tables, clients, try_with_row_lock);
  return counts;
}

}  // namespace morvi::circuits
