/*
 * Admission tests run in a fixed order: the share caps, then room in the table, then the live
 * sides the completing connection has created. When the table is short, evict_for picks one
 * existing pair and removes it under that pair's row lock, provided its source weighs more than
 * the newcomer. The last test also prunes the connection's record of created sides whose legs are
 * gone. Nothing here inserts the new pair or counts its shares; a true answer leaves that to the
 * caller.
 */
#include "circuits/circuit_admission.hpp"

#include <algorithm>

#include "base/log.hpp"
#include "circuits/pair_teardown.hpp"
#include "metrics/metrics.hpp"

namespace morvi::circuits {
namespace {

bool table_has_room(const CircuitTables& tables, const CircuitCaps& caps) {
  const std::uint64_t legs = tables.circuits.size();
  // A pair needs two legs. The first comparison keeps the unsigned subtraction from wrapping when
  // the table is over its cap: with a cap of 10, 8 legs pass, 9 fail, and 11 fail before 10 - 11
  // is computed.
  return legs <= caps.max_circuits && caps.max_circuits - legs >= 2;
}

// Ends the newest pair of the heaviest source when it outweighs the newcomer; true when the
// table has room afterwards. `completer` is the connection whose ask is being admitted.
bool evict_for(CircuitTables& tables, ClientDirectory& clients, const TryWithRowLock& try_with_row_lock,
               const CircuitCaps& caps, const ClientId& completer, const PairMember& a, const PairMember& b) {
  std::uint64_t weight = 0;
  bool any_keyed = false;
  for (const PairMember* m : {&a, &b}) {
    if (m->source.tag == SourceKey::kKeyed) {
      any_keyed = true;
      weight = std::max(weight, tables.pair_shares.count_with(a, b, m->source.digest));
    }
  }
  if (!any_keyed) {
    return false;
  }
  const auto heaviest = tables.pair_shares.heaviest_source();
  // The source must be strictly heavier: a newcomer of weight 5 cannot displace a source that also
  // weighs 5.
  if (!heaviest || heaviest->second <= weight) {
    return false;
  }
  const ByteArray<32>& source = heaviest->first;
  auto from = [&](const SourceKey& s) { return s.tag == SourceKey::kKeyed && s.digest == source; };

  std::optional<std::pair<Instant, PairTag>> newest_pair;
  tables.pairs.for_each([&](const PairTag& tag, const PairRow& row) {
    if ((from(row.source_a) || from(row.source_b)) && (!newest_pair || row.created_at >= newest_pair->first)) {
      newest_pair.emplace(row.created_at, tag);
    }
  });
  std::optional<std::pair<Instant, BlindTag>> newest_blind;
  tables.blind_pairs.for_each([&](const BlindTag& tag, const BlindRow& row) {
    if ((from(row.source_a) || from(row.source_b)) && (!newest_blind || row.created_at >= newest_blind->first)) {
      newest_blind.emplace(row.created_at, tag);
    }
  });
  AskKey victim;
  // On equal creation times the blind pair is the one chosen.
  if (newest_pair && (!newest_blind || newest_pair->first > newest_blind->first)) {
    victim = AskKey::pair(newest_pair->second);
  } else if (newest_blind) {
    victim = AskKey::blind(newest_blind->second);
  } else {
    return false;
  }
  bool room = false;
  // The caller already holds the new pair's lock, so the victim's is only tried; if it is not
  // obtained, nothing is removed and the newcomer is refused.
  const bool locked = try_with_row_lock(victim, [&] {
    if (victim.kind == AskKey::kBlind) {
      (void)remove_blind_row(BlindTag{victim.tag}, tables, clients, std::nullopt, completer);
    } else {
      remove_pair_row(PairTag{victim.tag}, tables, clients, std::nullopt, completer);
    }
    metrics::record_rejection("circuit_evicted");
    MORVI_LOG_DEBUG(log_target::kCircuits, "Circuit table full; evicted the heaviest source's newest pair");
    room = table_has_room(tables, caps);
  });
  return locked && room;
}

}  // namespace

std::uint64_t per_source_pair_cap(std::uint64_t max_circuits, std::optional<std::uint64_t> max_circuits_per_source) {
  if (max_circuits_per_source) {
    return *max_circuits_per_source;
  }
  // 200000 gives 3125, while 100 gives 1 and is raised to 2. An explicit setting is returned above
  // without this floor.
  return std::max<std::uint64_t>(max_circuits / 64, 2);
}

bool admit_circuit_pair(CircuitTables& tables, ClientDirectory& clients, const TryWithRowLock& try_with_row_lock,
                        const CircuitCaps& caps, const ClientId& completer, const PairMember& a, const PairMember& b) {
  if (!tables.pair_shares.within_caps(a, b, caps.per_connection, caps.per_source)) {
    return false;
  }
  if (!table_has_room(tables, caps) && !evict_for(tables, clients, try_with_row_lock, caps, completer, a, b)) {
    return false;
  }
  std::optional<std::vector<CircuitId>> created;
  if (!clients.with_circuits(completer, [&](ConnectionCircuits& c) {
        created.emplace(c.created_circuits.begin(), c.created_circuits.end());
      })) {
    return false;
  }
  // Leg lookups happen outside the connection's record; the record is then pruned of the
  // sides that no longer exist.
  std::vector<CircuitId> gone;
  std::uint64_t kept = 0;
  for (const CircuitId& id : *created) {
    if (tables.circuits.contains(id)) {
      ++kept;
    } else {
      gone.push_back(id);
    }
  }
  (void)clients.with_circuits(completer, [&](ConnectionCircuits& c) {
    // Erasing by id, instead of storing a filtered list, keeps any side added to the record since
    // the copy was taken.
    for (const CircuitId& id : gone) {
      c.created_circuits.erase(id);
    }
  });
  // With a cap of 256, 255 live sides admit one more and 256 refuse.
  return kept < caps.per_connection;
}

void refuse_circuit_cap(ClientDirectory& clients, const ClientId& asker) {
  metrics::record_rejection("circuit_cap");
  MORVI_LOG_DEBUG(log_target::kCircuits, "Circuit cap reached; refusing CircuitAsk");
  (void)clients.try_reply_control(asker,
                                  protocol::control::Error{protocol::ControlErrorCode::CapacityExceeded, kTooManyCircuits});
}

}  // namespace morvi::circuits
