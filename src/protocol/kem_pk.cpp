/*
 * Turns key text into bytes, checking size twice because 1580 base64 characters can decode to
 * 1183–1185 bytes.
 */
#include "protocol/kem_pk.hpp"

#include "base/base64.hpp"

namespace morvi::protocol {

std::optional<Bytes> decode_kem_pk(std::string_view text) {
  if (text.size() != kKemPublicKeyTextLength) return std::nullopt;
  auto bytes = base64_decode(text);
  if (!bytes || bytes->size() != kKemPublicKeyBytes) return std::nullopt;
  return bytes;
}

}  // namespace morvi::protocol
