/*
 * Builds the byte string that the relay signs for a client and packs the signature with the
 * identity's key, version and chain as hex text. relay_identity_info calls relay_auth_message with
 * the key and version it also reports, so a client can rebuild the same bytes from the answer and
 * its own binding and challenge.
 */
#include "identity/relay_auth.hpp"

#include <algorithm>
#include <string_view>

#include "base/hex.hpp"

namespace morvi::identity {
namespace {
constexpr std::string_view kRelayAuthLabel = "morvi/relay-auth/v1";
}

ByteArray<kRelayAuthMessageBytes> relay_auth_message(const ByteArray<32>& binding, const ByteArray<32>& challenge,
                                                     const ByteArray<32>& relay_public_key, std::uint32_t version) {
  // 19 label bytes, a zero byte, three 32-byte fields and 4 version bytes make exactly 120. The
  // copies do not check the end of the array, so a longer label needs a larger
  // kRelayAuthMessageBytes.
  ByteArray<kRelayAuthMessageBytes> message{};
  auto out = std::copy(kRelayAuthLabel.begin(), kRelayAuthLabel.end(), message.begin());
  *out++ = 0x00;
  out = std::copy(binding.begin(), binding.end(), out);
  out = std::copy(challenge.begin(), challenge.end(), out);
  out = std::copy(relay_public_key.begin(), relay_public_key.end(), out);
  *out++ = static_cast<std::uint8_t>(version >> 24);
  *out++ = static_cast<std::uint8_t>(version >> 16);
  *out++ = static_cast<std::uint8_t>(version >> 8);
  *out++ = static_cast<std::uint8_t>(version);
  return message;
}

protocol::RelayIdentityInfo relay_identity_info(const RelayIdentity& identity, const ByteArray<32>& binding,
                                                const ByteArray<32>& challenge) {
  const auto message = relay_auth_message(binding, challenge, identity.public_key(), identity.version());
  protocol::RelayIdentityInfo info;
  info.key = to_hex(identity.public_key());
  info.version = identity.version();
  info.signature = to_hex(identity.sign(message));
  info.chain.reserve(identity.links().size());
  for (const core::RelayLink& link : identity.links()) {
    info.chain.push_back(
        protocol::RelayLinkInfo{to_hex(link.prev_key), to_hex(link.new_key), link.version, to_hex(link.signature)});
  }
  return info;
}

}  // namespace morvi::identity
