/*
 * Turns a 32-byte key into its pin, and a pin back into the digest it names. Encoder and decoder
 * both work as bit queues: new bits enter at the low end of buffer, the oldest leave first, and
 * bits counts those still waiting.
 */
#include "core/relay_pin.hpp"

#include <sodium.h>

namespace morvi::core {
namespace {

constexpr std::string_view kBase32Alphabet = "abcdefghijklmnopqrstuvwxyz234567";

// Inverse of kBase32Alphabet: letters are 0 to 25, '2' to '7' are 26 to 31. Upper case gives -1,
// so the caller lowers it first.
int base32_value(char c) {
  if (c >= 'a' && c <= 'z') return c - 'a';
  if (c >= '2' && c <= '7') return c - '2' + 26;
  return -1;
}

char lower_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string_view relay_pin_error_text(RelayPinError error) {
  switch (error) {
    case RelayPinError::BadPin:
      return "malformed relay pin";
    case RelayPinError::BadKey:
      return "invalid relay key";
    case RelayPinError::BadSignature:
      return "relay signature does not verify";
    case RelayPinError::BadChain:
      return "relay rotation chain does not verify";
  }
  // Reached only by a value outside the enumerators; with no default label, compilers can warn
  // about an unhandled one.
  return "malformed relay pin";
}

std::string base32_lower_encode(const ByteArray<32>& bytes) {
  std::string out;
  out.reserve(kRelayPinBodyLength);
  std::uint32_t buffer = 0;
  int bits = 0;
  for (std::uint8_t byte : bytes) {
    buffer = (buffer << 8) | byte;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out.push_back(kBase32Alphabet[(buffer >> bits) & 0x1f]);
    }
  }
  // 256 bits make 51 groups of five and one bit over, which becomes the top bit of the 52nd
  // character: 'a' for 0, 'q' for 1.
  if (bits > 0) out.push_back(kBase32Alphabet[(buffer << (5 - bits)) & 0x1f]);
  return out;
}

std::string relay_pin_for_key(const ByteArray<32>& public_key) {
  RelayPinDigest digest{};
  crypto_hash_sha256(digest.data(), public_key.data(), public_key.size());
  std::string pin(kRelayPinPrefix);
  pin += base32_lower_encode(digest);
  return pin;
}

Result<RelayPinDigest, RelayPinError> parse_relay_pin(std::string_view text) {
  if (!text.starts_with(kRelayPinPrefix) || text.size() != kRelayPinLength) {
    return fail(RelayPinError::BadPin);
  }
  std::string body(text.substr(kRelayPinPrefix.size()));
  for (char& c : body) c = lower_ascii(c);

  RelayPinDigest digest{};
  std::uint32_t buffer = 0;
  int bits = 0;
  std::size_t written = 0;
  for (char c : body) {
    const int value = base32_value(c);
    if (value < 0) return fail(RelayPinError::BadPin);
    buffer = (buffer << 5) | static_cast<std::uint32_t>(value);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      // The length test above fixes the body at 52 characters, so exactly 32 bytes are written and
      // the index stays in range.
      digest[written++] = static_cast<std::uint8_t>(buffer >> bits);
    }
  }
  // 52 characters carry 260 bits; the four left over must be zero, which the round trip
  // checks without a special case.
  if (base32_lower_encode(digest) != body) return fail(RelayPinError::BadPin);
  return digest;
}

Result<std::string, InviteError> canonical_pin_text(std::string_view text) {
  if (!parse_relay_pin(text)) return fail(InviteError::InvalidPin);
  std::string pin(text);
  // Only the body can change, since the accepted prefix has no capitals.
  for (char& c : pin) c = lower_ascii(c);
  return pin;
}

}  // namespace morvi::core
