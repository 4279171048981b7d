/*
 * Derives fixed-size tags by hashing a label and key material with keyed BLAKE3. The functions
 * that take a key do the hashing, and the short forms call them with the process's own keys.
 * Changing a label or the order of the hashed parts changes the tags.
 */
#include "sessions/keyed_tags.hpp"

#include <algorithm>
#include <string_view>

#include "sessions/process_keys.hpp"

namespace morvi::sessions {
namespace {

using namespace std::string_view_literals;

// Domain labels, each hashed with its terminating 0x00 byte.
constexpr std::string_view kIdentityLabel = "morvi/id/v1\0"sv;
// The sv suffix counts the written 0x00, giving 14 bytes here; a view built from a plain char
// pointer would stop before it.
constexpr std::string_view kPairLabel = "morvi/pair/v1\0"sv;
constexpr std::string_view kBlindLabel = "morvi/blind/v3\0"sv;

}  // namespace

IdentityTag id_tag_with_key(const Blake3Key& tag_key, const IdentityKey& identity_key) {
  return IdentityTag{blake3_keyed(tag_key, {as_bytes(kIdentityLabel), ByteView(identity_key)})};
}

IdentityTag id_tag(const IdentityKey& identity_key) { return id_tag_with_key(init_tag_key(), identity_key); }

bool identity_id_matches(const std::optional<IdentityKey>& identity, const IdentityTag& tag) {
  return identity.has_value() && id_tag(*identity) == tag;
}

PairTag pair_tag_with_key(const Blake3Key& pair_key, const IdentityKey& a, const IdentityKey& b) {
  // std::array's < is a lexicographic comparison of unsigned bytes, i.e. memcmp order.
  const auto& [low, high] = std::minmax(a, b);
  // For a < b, both (a, b) and (b, a) hash a and then b.
  return PairTag{blake3_keyed(pair_key, {as_bytes(kPairLabel), ByteView(low), ByteView(high)})};
}

PairTag pair_tag(const IdentityKey& a, const IdentityKey& b) {
  return pair_tag_with_key(init_pair_tag_key(), a, b);
}

BlindTag blind_tag_with_key(const Blake3Key& pair_key, const PairToken& token) {
  // Pair and blind tags share one process key, so the label alone separates their inputs.
  return BlindTag{blake3_keyed(pair_key, {as_bytes(kBlindLabel), ByteView(token)})};
}

BlindTag blind_tag(const PairToken& token) { return blind_tag_with_key(init_pair_tag_key(), token); }

}  // namespace morvi::sessions
