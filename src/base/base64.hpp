#pragma once
// Standard padded base64 (RFC 4648 section 4), strict on decoding: no white space, no
// missing or extra padding, no non-zero trailing bits.

#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.hpp"

namespace morvi {

std::string base64_encode(ByteView bytes);
std::optional<Bytes> base64_decode(std::string_view text);

}  // namespace morvi
