#pragma once
// The seed of the decoy web site: HKDF-SHA-256 (RFC 5869) with the relay's secret identity
// seed as input keying material, the normalised public host name as salt (empty without a
// host) and the info "morvi/decoy-seed/v3", 32 bytes out. A relay thus always shows the
// same decoy, and two relays (or one relay under two names) show different ones.

#include <optional>
#include <string_view>

#include "base/bytes.hpp"
#include "identity/relay_identity.hpp"

namespace morvi::identity {

inline constexpr std::string_view kDecoySeedInfo = "morvi/decoy-seed/v3";

// `host` is brought into canonical form here (trimmed, lower case, no trailing dots); none
// and a host that normalises to empty text give the same seed. No failure.
ByteArray<32> derive_decoy_seed(const RelayIdentity& identity, std::optional<std::string_view> host);

// The same from the raw seed and the salt bytes as given (already normalised).
ByteArray<32> derive_decoy_seed_raw(const RelaySeed& seed, ByteView salt);

}  // namespace morvi::identity
