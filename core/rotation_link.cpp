/*
 * Builds the message by which an old relay key approves a new one, and checks a link against it.
 * Success proves only that prev_key signed this new_key and version; neither prev_key nor version
 * is compared with a pin or an expected value.
 */
#include "core/rotation_link.hpp"

#include <algorithm>
#include <string_view>

#include "core/ed25519_verify.hpp"
#include "core/public_keys.hpp"

namespace morvi::core {
namespace {

constexpr std::string_view kRotateLabel{"morvi/relay-rotate/v1\0", 22};

}  // namespace

// The parts fill the array exactly, 22 + 32 + 4 = 58 bytes; version 258 ends them as 00 00 01 02.
ByteArray<kRotationMessageBytes> rotation_link_message(const ByteArray<32>& new_key, std::uint32_t version) {
  ByteArray<kRotationMessageBytes> message{};
  auto out = std::copy(kRotateLabel.begin(), kRotateLabel.end(), message.begin());
  out = std::copy(new_key.begin(), new_key.end(), out);
  *out++ = static_cast<std::uint8_t>(version >> 24);
  *out++ = static_cast<std::uint8_t>(version >> 16);
  *out++ = static_cast<std::uint8_t>(version >> 8);
  *out = static_cast<std::uint8_t>(version);
  return message;
}

Result<void, RelayPinError> verify_rotation_link(const RelayLink& link) {
  if (!parse_ed25519_public_key(link.new_key)) return fail(RelayPinError::BadKey);
  const auto prev = parse_ed25519_public_key(link.prev_key);
  if (!prev) return fail(RelayPinError::BadKey);
  if (!verify_ed25519_strict(*prev, rotation_link_message(link.new_key, link.version), link.signature)) {
    return fail(RelayPinError::BadChain);
  }
  return {};
}

}  // namespace morvi::core
