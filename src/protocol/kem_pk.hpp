#pragma once
// The ML-KEM-768 public key of a published key bundle, carried as padded standard base64.

#include <cstddef>
#include <optional>
#include <string_view>

#include "base/bytes.hpp"

namespace morvi::protocol {

inline constexpr std::size_t kKemPublicKeyBytes = 1184;
inline constexpr std::size_t kKemPublicKeyTextLength = 1580;

// The 1184 key bytes of a text of exactly 1580 characters of canonical padded standard
// base64; nothing for any other text (checked by length before anything is decoded).
std::optional<Bytes> decode_kem_pk(std::string_view text);

}  // namespace morvi::protocol
