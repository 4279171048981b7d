#pragma once
// One link of the relay's rotation chain: the previous relay key signs
// "morvi/relay-rotate/v1" 0x00, the new key and the new version (u32, big-endian), so a
// client that pinned an old key can follow the relay to its new one.

#include <cstdint>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "core/relay_pin.hpp"

namespace morvi::core {

inline constexpr std::size_t kRotationMessageBytes = 58;

struct RelayLink {
  ByteArray<64> signature{};
  ByteArray<32> prev_key{};  // the key before the step; it signs
  ByteArray<32> new_key{};   // the key after the step
  std::uint32_t version = 0; // the version the step produced
};

// The 58 bytes the previous key signs (also used by the relay when it rotates).
ByteArray<kRotationMessageBytes> rotation_link_message(const ByteArray<32>& new_key, std::uint32_t version);

// Checks, stopping at the first failure: new_key (BadKey), prev_key (BadKey), the signature
// by prev_key over the link message (BadChain).
Result<void, RelayPinError> verify_rotation_link(const RelayLink& link);

}  // namespace morvi::core
