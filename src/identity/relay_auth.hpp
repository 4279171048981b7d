#pragma once
// The relay's answer to "who am I talking to": in every accepted hello the relay signs, with
// its long-term Ed25519 identity key, a fixed 120-byte message that binds the client's fresh
// challenge to this very TLS session (the connection binding) and to the relay's current key
// and version. A client that pinned the relay's key checks it against its own exported
// keying material, so a TLS-terminating middlebox cannot replay it.

#include <cstdint>

#include "base/bytes.hpp"
#include "identity/relay_identity.hpp"
#include "protocol/relay_identity_info.hpp"

namespace morvi::identity {

inline constexpr std::size_t kRelayAuthMessageBytes = 120;

// "morvi/relay-auth/v1", 0x00, binding, challenge, the relay's public key, version (u32 BE).
ByteArray<kRelayAuthMessageBytes> relay_auth_message(const ByteArray<32>& binding, const ByteArray<32>& challenge,
                                                     const ByteArray<32>& relay_public_key, std::uint32_t version);

// key (hex), version, the identity's deterministic Ed25519 signature over the relay-auth
// message (hex) and the chain as rotation-link records, oldest first. Reads the identity
// only; a signing failure is a panic.
protocol::RelayIdentityInfo relay_identity_info(const RelayIdentity& identity, const ByteArray<32>& binding,
                                                const ByteArray<32>& challenge);

}  // namespace morvi::identity
