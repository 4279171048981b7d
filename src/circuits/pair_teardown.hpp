#pragma once
// Ending circuit pairs, and the rules by which the sweep finds rows to end.
//
// The caller has already taken the row out of its table (so each row is torn down by
// exactly one caller) and, where it matters, holds the pair's lock. Teardown removes both
// legs, tells each member still connected (except the spared one) that its circuit is
// closed, lowers the circuit gauge once per leg removed, and releases the pair's shares:
// always exactly once per row, also for a blinded row whose legs are already gone, so the
// shares follow the rows. When the teardown answers a message of `asker` (one of its own
// circuits ends because of what it sent), its notice is queued as an answer to it.

#include <optional>

#include "circuits/circuit_tables.hpp"
#include "circuits/client_directory.hpp"

namespace morvi::circuits {

void teardown_circuit_pair(const PairRow& row, CircuitTables& tables, ClientDirectory& clients,
                           const std::optional<ClientId>& spare,
                           const std::optional<ClientId>& asker = std::nullopt);
void teardown_circuit_pair(const BlindRow& row, CircuitTables& tables, ClientDirectory& clients,
                           const std::optional<ClientId>& spare,
                           const std::optional<ClientId>& asker = std::nullopt);

// Removes the PairRow of `tag` and, when there was one, tears it down.
void remove_pair_row(const PairTag& tag, CircuitTables& tables, ClientDirectory& clients,
                     const std::optional<ClientId>& spare,
                     const std::optional<ClientId>& asker = std::nullopt);
// Removes the BlindRow of `tag` and, when there was one, tears it down; true when removed.
bool remove_blind_row(const BlindTag& tag, CircuitTables& tables, ClientDirectory& clients,
                      const std::optional<ClientId>& spare,
                      const std::optional<ClientId>& asker = std::nullopt);

// Removes every occurrence of `circuit` from the identity's blinded memberships.
void drop_blind_membership(const IdentityTag& owner, const CircuitId& circuit, CircuitTables& tables);

// The sweep's liveness test: in `live`, the snapshot taken when its run began, or registered
// now. A connection that registered after the snapshot (and may have asked or paired since)
// is live; one that left never comes back under its id, so a miss is final.
bool still_live(const ClientId& client, const LiveSet& live, const ClientDirectory& clients);

// A member of the row is connected: the owner or peer connection of the circuit_a leg, or
// of the circuit_b leg when the circuit_a leg is gone.
bool pair_row_has_live_member(const PairRow& row, const LiveSet& live, const CircuitTables& tables,
                              const ClientDirectory& clients);
// A member's identity is held by another live connection while its own is not live.
bool pair_row_member_moved(const PairRow& row, const LiveSet& live, const CircuitTables& tables,
                           const ClientDirectory& clients);
bool pair_row_is_stale(Instant now, const PairRow& row, const LiveSet& live, const CircuitTables& tables,
                       const ClientDirectory& clients);

// As pair_row_member_moved, and the new connection must have done its first ask and not be
// closing.
bool blind_row_member_moved(const BlindRow& row, const LiveSet& live, const CircuitTables& tables,
                            const ClientDirectory& clients);
bool blind_row_is_stale(Instant now, const BlindRow& row, const LiveSet& live, const CircuitTables& tables,
                        const ClientDirectory& clients);

}  // namespace morvi::circuits
