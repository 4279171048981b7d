#pragma once
// The relay pin: the short text by which clients pin a relay's long-term Ed25519 identity
// key. "rk:1:" (version 1) followed by SHA-256 of the 32-byte key in lower-case unpadded
// base32 (RFC 4648 alphabet): 57 ASCII characters in all.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "core/invite_error.hpp"

namespace morvi::core {

inline constexpr std::string_view kRelayPinPrefix = "rk:1:";
inline constexpr std::size_t kRelayPinBodyLength = 52;
inline constexpr std::size_t kRelayPinLength = kRelayPinPrefix.size() + kRelayPinBodyLength;

using RelayPinDigest = ByteArray<32>;

// Failures of the pin and of the relay's rotation chain.
enum class RelayPinError : std::uint8_t {
  BadPin = 0,
  BadKey = 1,
  BadSignature = 2,  // part of the type; the relay's own checks report BadKey or BadChain
  BadChain = 3,
};

std::string_view relay_pin_error_text(RelayPinError error);

// The 52 lower-case base32 characters of 32 bytes, bits taken most significant first; the
// last character holds the final bit followed by four zero bits.
std::string base32_lower_encode(const ByteArray<32>& bytes);

// The pin of a 32-byte Ed25519 public key. Never fails.
std::string relay_pin_for_key(const ByteArray<32>& public_key);

// The SHA-256 digest a pin names. The prefix must be exactly "rk:1:" (lower case); the body
// may be written in either case. BadPin for any other length, character or trailing bits.
Result<RelayPinDigest, RelayPinError> parse_relay_pin(std::string_view text);

// The pin written in its canonical lower-case form, or InviteError::InvalidPin when
// parse_relay_pin refuses it.
Result<std::string, InviteError> canonical_pin_text(std::string_view text);

}  // namespace morvi::core
