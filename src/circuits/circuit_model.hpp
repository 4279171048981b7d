#pragma once
// The records of circuit pairs. A pair joins two members: A, whose ask was waiting in the
// pending table, and B, whose ask completed the match (A is side 0, B side 1). Each member
// has its own side (CircuitId) and relay key (LegToken); the relay stores one CircuitLeg per
// side plus one row that ties the two together: a PairRow for mutual circuit asks, a
// BlindRow for two blinded asks with the same pair token.

#include <chrono>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>

#include "base/byte_array_hash.hpp"
#include "base/bytes.hpp"
#include "core/key_bundle.hpp"
#include "protocol/control_message.hpp"
#include "protocol/relay_key_schedule.hpp"
#include "sessions/keyed_tags.hpp"
#include "sessions/source_key.hpp"

namespace morvi::circuits {

using Instant = std::chrono::steady_clock::time_point;
using ClientId = ByteArray<16>;
using CircuitId = protocol::CircuitId;
using sessions::BlindTag;
using sessions::IdentityTag;
using sessions::PairTag;
using sessions::SourceKey;

// How long a pending ask or a row without members may wait, and how long a row may keep a
// member that came back elsewhere. Each is exceeded only when strictly more has passed.
inline constexpr std::chrono::seconds kAskMaxAge{540};
inline constexpr std::chrono::seconds kRowWaitLimit{540};
inline constexpr std::chrono::seconds kMemberLeftLimit{120};

// now - then, or zero when the clock reads `then` as later than now.
inline std::chrono::steady_clock::duration elapsed_since(Instant now, Instant then) {
  return now > then ? now - then : std::chrono::steady_clock::duration::zero();
}
inline bool older_than(Instant now, Instant then, std::chrono::seconds limit) {
  return elapsed_since(now, then) > limit;
}

// One member's relay credential: the key of relay tags for packets on its side.
struct LegToken {
  ByteArray<32> key{};
  CircuitId circuit_id{};
  friend bool operator==(const LegToken&, const LegToken&) = default;
};

// Names a pending ask, a pair's row and that row's lock.
struct AskKey {
  static constexpr std::uint8_t kPair = 0;   // tag is a PairTag
  static constexpr std::uint8_t kBlind = 1;  // tag is a BlindTag
  static constexpr std::uint8_t kNoRow = 2;

  std::uint8_t kind = kPair;
  ByteArray<32> tag{};

  static AskKey pair(const PairTag& t) { return {kPair, t.bytes}; }
  static AskKey blind(const BlindTag& t) { return {kBlind, t.bytes}; }

  // Kind byte first, then the tag bytes as unsigned bytes.
  friend auto operator<=>(const AskKey&, const AskKey&) = default;
  friend bool operator==(const AskKey&, const AskKey&) = default;
};

struct AskKeyHash {
  std::size_t operator()(const AskKey& key) const noexcept {
    return ByteArrayHash{}(key.tag) ^ key.kind;
  }
};

// The value stored under each member's CircuitId; the two legs of a pair mirror each other.
struct CircuitLeg {
  IdentityTag owner_identity;
  IdentityTag peer_identity;
  ClientId owner_client{};
  ClientId peer_client{};
  CircuitId peer_circuit{};
  LegToken owner_token;
  LegToken peer_token;
  AskKey row;
  // The two tokens' keys made ready for tagging, once: the legs route the packets. The rows
  // and the connections' records keep the plain tokens.
  protocol::RelayKeySchedule owner_schedule;
  protocol::RelayKeySchedule peer_schedule;
};

// A member as the pair shares count it.
struct PairMember {
  SourceKey source;
  IdentityTag identity;
};

struct PairRow {
  Instant created_at{};
  LegToken token_a;
  LegToken token_b;
  std::optional<Instant> pending_since;
  std::optional<Instant> member_left_at;
  CircuitId circuit_a{};
  CircuitId circuit_b{};
  IdentityTag identity_a;
  IdentityTag identity_b;
  SourceKey source_a;
  SourceKey source_b;
};

struct BlindRow {
  Instant created_at{};
  std::optional<Instant> waiting_since;
  CircuitId circuit_a{};
  CircuitId circuit_b{};
  ClientId client_a{};
  ClientId client_b{};
  SourceKey source_a;
  SourceKey source_b;
  // The members' identities as the pair's shares were counted, so that tearing the row
  // down releases exactly those shares even when its legs are already gone.
  IdentityTag identity_a;
  IdentityTag identity_b;
};

// One entry of a connection's circuit map: a side the connection holds.
struct ConnCircuit {
  CircuitId circuit_id{};
  CircuitId peer_circuit{};
  ClientId peer_client{};
  LegToken token;
};

// A connection's accepted key bundle in decoded form, shared by reference between the
// connection that caches it and every pending ask that copies it.
using PublishedBundle = core::KeyBundleBytes;

// ephemeral_sig (64 bytes) then kem_ephemeral_pk (1184 bytes).
inline constexpr std::size_t kEphemeralBlockSize = protocol::kSignatureSize + protocol::kKemPublicKeySize;

// A circuit ask or blinded ask waiting in the pending table for its partner.
struct PendingAsk {
  Instant asked_at{};
  std::shared_ptr<const PublishedBundle> bundle;
  Bytes ephemeral_block;  // kEphemeralBlockSize bytes
  ClientId client_id{};
  IdentityTag asker;
  std::optional<IdentityTag> target;  // present for circuit asks
  ByteArray<32> ephemeral_key{};
  SourceKey source;
  // 1: the knock went out with the ask; 2: it did not (quota) or the ask is blinded.
  std::uint8_t knock_deliveries = 2;
};

}  // namespace morvi::circuits

template <>
struct std::hash<morvi::circuits::AskKey> : morvi::circuits::AskKeyHash {};
