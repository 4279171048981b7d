#pragma once
// create_circuit: the one operation that makes a circuit pair. Runs in the completing
// member's task, under the pair's lock, after the admission let the pair in; awaits
// nothing. Draws both sides' ids and keys, stores the legs and the row, counts the shares,
// registers the sides with both connections and sends each member its CircuitCreatedV3.

#include <memory>

#include "circuits/circuit_tables.hpp"
#include "circuits/client_directory.hpp"

namespace morvi::circuits {

// Member B, whose ask completed the match.
struct Completer {
  ClientId client{};
  IdentityTag identity;
  SourceKey source;
  std::shared_ptr<const PublishedBundle> bundle;
  ByteArray<32> ephemeral_key{};
  Bytes ephemeral_block;  // ephemeral_sig then kem_ephemeral_pk
};

struct CreatedPair {
  CircuitId circuit_a{};
  CircuitId circuit_b{};
};

// `waiting` is member A's pending ask; `row_key` kind 1 makes a blinded pair, any other kind
// a mutual pair. A row already stored under the tag is torn down first (its members still
// connected are told), so no leg is left without a row. A failing random source panics
// before any table changes.
CreatedPair create_circuit(const PendingAsk& waiting, const Completer& b, const AskKey& row_key, Instant now,
                           CircuitTables& tables, ClientDirectory& clients);

// CircuitCreatedV3 for one recipient; the ask values stand in side order in both copies.
protocol::control::CircuitCreatedV3 circuit_created_message(const CircuitId& own, const LegToken& own_token,
                                                            const CircuitId& peer, std::uint8_t side,
                                                            const PublishedBundle& peer_bundle,
                                                            const PendingAsk& waiting, const Completer& b);

}  // namespace morvi::circuits
