#pragma once
// Keyed BLAKE3 tags that stand in for identity keys wherever the relay keys a table or a
// lock: the IdentityTag of one identity key, the PairTag of two, the BlindTag of a blinded
// pairing token. Each hashes a domain label, one 0x00 byte and the key material, so tags of
// different kinds never collide; tags made under one process key mean nothing under another.

#include <compare>
#include <cstddef>
#include <cstring>
#include <functional>
#include <optional>

#include "base/blake3_hash.hpp"
#include "base/bytes.hpp"

namespace morvi::sessions {

using IdentityKey = ByteArray<32>;  // a client's raw Ed25519 identity key
using PairToken = ByteArray<32>;    // a blinded pair's shared token

// A 32-byte tag of one kind; the kinds are distinct types so they cannot be mixed up.
template <class Kind>
struct KeyedTag {
  ByteArray<32> bytes{};
  friend bool operator==(const KeyedTag&, const KeyedTag&) = default;
  friend auto operator<=>(const KeyedTag&, const KeyedTag&) = default;
};

using IdentityTag = KeyedTag<struct IdentityTagKind>;
using PairTag = KeyedTag<struct PairTagKind>;
using BlindTag = KeyedTag<struct BlindTagKind>;

// IdentityTag under the process's identity-tag key (drawn on first use).
IdentityTag id_tag(const IdentityKey& identity_key);
// The same derivation under a given key: BLAKE3 keyed over "morvi/id/v1", 0x00, the key.
IdentityTag id_tag_with_key(const Blake3Key& tag_key, const IdentityKey& identity_key);

// False for an absent identity; otherwise whether id_tag(identity) equals `tag`.
bool identity_id_matches(const std::optional<IdentityKey>& identity, const IdentityTag& tag);

// PairTag of two identity keys, the same whichever order they come in: BLAKE3 keyed with
// the pair-tag key over "morvi/pair/v1", 0x00, the smaller key, the larger key (memcmp order).
PairTag pair_tag(const IdentityKey& a, const IdentityKey& b);
PairTag pair_tag_with_key(const Blake3Key& pair_key, const IdentityKey& a, const IdentityKey& b);

// BlindTag of a pair token: BLAKE3 keyed with the pair-tag key over "morvi/blind/v3", 0x00,
// the token.
BlindTag blind_tag(const PairToken& token);
BlindTag blind_tag_with_key(const Blake3Key& pair_key, const PairToken& token);

}  // namespace morvi::sessions

// Tags are keyed hash outputs, uniformly distributed: their first bytes are a good hash.
template <class Kind>
struct std::hash<morvi::sessions::KeyedTag<Kind>> {
  std::size_t operator()(const morvi::sessions::KeyedTag<Kind>& tag) const noexcept {
    std::size_t h;
    std::memcpy(&h, tag.bytes.data(), sizeof h);
    return h;
  }
};
