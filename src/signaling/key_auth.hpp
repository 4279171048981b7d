#pragma once
// Key authentication: a client proves that it holds the identity key of the bundle it
// publishes, and that the proof was made for this very connection, by signing the relay's
// fresh challenge together with the connection's binding (the TLS keying material). This
// file holds the pure check; the handlers own the challenge's life in the ClientHandle.

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "core/key_bundle.hpp"
#include "protocol/client_payloads.hpp"

namespace morvi::signaling {

inline constexpr std::uint32_t kProtocolVersion = 3;

// Why a publish was refused; the name is what the log line prints.
enum class KeyAuthError : std::uint8_t { NoChallenge, IdentitySwitch, BadBundle, BadProof };

std::string_view key_auth_error_name(KeyAuthError error);

inline constexpr std::string_view kKeyAuthFailedText = "key authentication failed";
inline constexpr std::string_view kBadProofText =
    "connection proof does not match this TLS session (TLS must terminate at the relay)";

// The text the client receives for a refusal.
std::string_view key_auth_client_text(KeyAuthError error);

// 32 bytes from the operating system's random source; panics with "OS randomness
// unavailable" when it fails.
ByteArray<32> new_challenge();

// What the check reads of a connection's record.
struct PublishAuthState {
  std::uint32_t protocol_version = 0;
  std::optional<ByteArray<32>> challenge;     // the open challenge
  ByteArray<32> binding{};                    // the connection's ConnectionBinding
  std::optional<ByteArray<32>> identity;      // the identity key already published, if any
};

// Checks a publish against the connection's open challenge and binding. Returns the
// verified bundle, or the first failing case: NoChallenge (no hello with version 3 or no open
// challenge), BadBundle (a field does not decode, has the wrong length or the bundle does not
// verify), IdentitySwitch (another identity key than the one already published), BadProof
// (the connection signature does not decode or verify). Changes nothing.
Result<core::KeyBundleBytes, KeyAuthError> verify_publish_proof(const PublishAuthState& state,
                                                                const protocol::PublishKeyBundlePayload& payload);
// The same check for a payload whose `kem_pk` text was already decoded to `kem_pk`.
Result<core::KeyBundleBytes, KeyAuthError> verify_publish_proof(const PublishAuthState& state,
                                                                const protocol::PublishKeyBundlePayload& payload,
                                                                ByteView kem_pk);

}  // namespace morvi::signaling
