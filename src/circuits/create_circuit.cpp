/*
 * Joins two matching asks into one circuit pair: two legs that mirror each other, one row that
 * ties them together, and up to one message per member. The ids and token keys are drawn first,
 * then the legs go into the tables, then an older row under the same tag is removed and the new
 * one stored, and last the two connections learn of their sides. The helpers cut the ephemeral
 * block into signature and key for circuit_created_message, which builds both members' copies.
 */
#include "circuits/create_circuit.hpp"

#include <algorithm>

#include "base/log.hpp"
#include "base/random.hpp"
#include "circuits/pair_teardown.hpp"
#include "metrics/metrics.hpp"
#include "sessions/log_tags.hpp"

namespace morvi::circuits {
namespace {

constexpr const char* kIdDrawFailed = "Failed to generate random circuit ID";
constexpr const char* kKeyDrawFailed = "Failed to generate token key";

Bytes copy_of(ByteView v) { return Bytes(v.begin(), v.end()); }

// Clamped because first() must not ask for more bytes than the block has; a short block yields
// just the bytes it has.
ByteView signature_of(const Bytes& block) {
  return ByteView(block).first(std::min(block.size(), protocol::kSignatureSize));
}
// What follows the signature, however long it is. A block of kSignatureSize bytes or fewer gives
// an empty view; one 10 bytes longer gives those 10.
ByteView kem_key_of(const Bytes& block) {
  return block.size() <= protocol::kSignatureSize ? ByteView() : ByteView(block).subspan(protocol::kSignatureSize);
}

protocol::control::PeerBundle peer_bundle_of(const PublishedBundle& b) {
  return {copy_of(b.identity_key), copy_of(b.identity_agreement_key), b.kem_pk, copy_of(b.bundle_signature)};
}

// The gauge counts legs, not pairs, so one new pair raises it by two.
void insert_leg(const CircuitId& id, CircuitLeg leg, CircuitTables& tables) {
  // A replaced leg (a 128-bit id drawn twice) is already counted in the gauge.
  if (!tables.circuits.insert(id, std::move(leg))) {
    metrics::circuits_total().inc();
  }
}

}  // namespace

protocol::control::CircuitCreatedV3 circuit_created_message(const CircuitId& own, const LegToken& own_token,
                                                            const CircuitId& peer, std::uint8_t side,
                                                            const PublishedBundle& peer_bundle,
                                                            const PendingAsk& waiting, const Completer& b) {
  protocol::control::CircuitCreatedV3 m;
  m.circuit_id = own;
  m.leg_key = copy_of(own_token.key);
  m.peer_circuit_id = peer;
  m.side = side;
  m.peer_bundle = peer_bundle_of(peer_bundle);
  // Suffix 0 is the waiting member and suffix 1 the completer in both copies, so the recipient
  // needs `side` to tell which values are its own.
  m.ephemeral_key_0 = copy_of(waiting.ephemeral_key);
  m.ephemeral_key_1 = copy_of(b.ephemeral_key);
  m.kem_ephemeral_pk_0 = copy_of(kem_key_of(waiting.ephemeral_block));
  m.kem_ephemeral_pk_1 = copy_of(kem_key_of(b.ephemeral_block));
  m.ephemeral_sig_0 = copy_of(signature_of(waiting.ephemeral_block));
  m.ephemeral_sig_1 = copy_of(signature_of(b.ephemeral_block));
  return m;
}

// Both bundles are dereferenced for the messages, so waiting.bundle and b.bundle must be set.
CreatedPair create_circuit(const PendingAsk& waiting, const Completer& b, const AskKey& row_key, Instant now,
                           CircuitTables& tables, ClientDirectory& clients) {
  const CircuitId circuit_a = random_array<16>(kIdDrawFailed);
  const CircuitId circuit_b = random_array<16>(kIdDrawFailed);
  const LegToken token_a{random_array<32>(kKeyDrawFailed), circuit_a};
  const LegToken token_b{random_array<32>(kKeyDrawFailed), circuit_b};
  // Each schedule is derived once here and stored in both legs, since a leg carries its own side's
  // schedule and its peer's.
  const protocol::RelayKeySchedule schedule_a(token_a.key);
  const protocol::RelayKeySchedule schedule_b(token_b.key);

  insert_leg(circuit_a,
             CircuitLeg{waiting.asker, b.identity, waiting.client_id, b.client, circuit_b, token_a, token_b, row_key,
                        schedule_a, schedule_b},
             tables);
  // The mirror of the first leg: owner and peer, tokens and schedules change places, and the peer
  // id points back to circuit_a. A value added to one call has to be added, swapped, to the other.
  insert_leg(circuit_b,
             CircuitLeg{b.identity, waiting.asker, b.client, waiting.client_id, circuit_a, token_b, token_a, row_key,
                        schedule_b, schedule_a},
             tables);

  const PairMember member_a{waiting.source, waiting.asker};
  const PairMember member_b{b.source, b.identity};
  if (row_key.kind == AskKey::kBlind) {
    const BlindTag tag{row_key.tag};
    (void)remove_blind_row(tag, tables, clients, std::nullopt, b.client);
    tables.pair_shares.add(member_a, member_b);
    (void)tables.blind_pairs.insert(tag, BlindRow{now, std::nullopt, circuit_a, circuit_b, waiting.client_id,
                                                  b.client, waiting.source, b.source, waiting.asker, b.identity});
  } else {
    // An older row under the same tag is ended with its legs, not just forgotten: its legs
    // would otherwise stay routable and counted with no row left to end them.
    remove_pair_row(PairTag{row_key.tag}, tables, clients, std::nullopt, b.client);
    tables.pair_shares.add(member_a, member_b);
    (void)tables.pairs.insert(PairTag{row_key.tag},
                              PairRow{now, token_a, token_b, std::nullopt, std::nullopt, circuit_a, circuit_b,
                                      waiting.asker, b.identity, waiting.source, b.source});
  }

  (void)clients.with_circuits(b.client, [&](ConnectionCircuits& c) { c.created_circuits.insert(circuit_b); });

  // The side is registered before the notice is sent. When with_circuits returns false the notice
  // is skipped, yet the legs, the row and B's side stay in place.
  if (clients.with_circuits(waiting.client_id, [&](ConnectionCircuits& c) {
        c.circuits[circuit_a] = ConnCircuit{circuit_a, circuit_b, b.client, token_a};
      })) {
    // The answer to A's ask, which waited: a notice to A, caused by B's ask.
    (void)clients.send_notice(waiting.client_id,
                              circuit_created_message(circuit_a, token_a, circuit_b, 0, *b.bundle, waiting, b));
  }
  if (clients.with_circuits(b.client, [&](ConnectionCircuits& c) {
        c.circuits[circuit_b] = ConnCircuit{circuit_b, circuit_a, waiting.client_id, token_b};
      })) {
    // The answer to B's own ask.
    (void)clients.try_reply_control(b.client,
                                    circuit_created_message(circuit_b, token_b, circuit_a, 1, *waiting.bundle, waiting, b));
  }
  MORVI_LOG_TRACE(log_target::kCircuits, "Created circuit pair {} <-> {}", sessions::log_tag_id(circuit_a),
                  sessions::log_tag_id(circuit_b));
  return {circuit_a, circuit_b};
}

}  // namespace morvi::circuits
