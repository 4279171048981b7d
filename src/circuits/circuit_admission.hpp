#pragma once
// Whether two matching asks may become a pair: identity cap, per-source cap, the whole
// table (making room by ending the newest pair of the heaviest source when only the table
// is full) and the completing connection's own cap. Runs under the new pair's lock and
// awaits nothing.

#include <cstdint>
#include <optional>

#include "circuits/circuit_tables.hpp"
#include "circuits/client_directory.hpp"
#include "circuits/row_lock.hpp"

namespace morvi::circuits {

struct CircuitCaps {
  std::uint64_t max_circuits = 200000;     // legs in the circuit table
  std::uint64_t per_connection = 256;      // pairs per identity; live created sides per connection
  std::uint64_t per_source = 3125;         // pair memberships per keyed source
};

// max_circuits_per_source when set, else max_circuits / 64 but at least 2.
std::uint64_t per_source_pair_cap(std::uint64_t max_circuits, std::optional<std::uint64_t> max_circuits_per_source);

// True when the pair (a waiting, b completing on connection `completer`) may be created.
// May end one other pair (counted "circuit_evicted").
bool admit_circuit_pair(CircuitTables& tables, ClientDirectory& clients, const TryWithRowLock& try_with_row_lock,
                        const CircuitCaps& caps, const ClientId& completer, const PairMember& a, const PairMember& b);

// The refusal: counts "circuit_cap" and sends code 2 "Too many circuits; try again later".
void refuse_circuit_cap(ClientDirectory& clients, const ClientId& asker);

inline constexpr const char* kTooManyCircuits = "Too many circuits; try again later";

}  // namespace morvi::circuits
