#pragma once
// The key-exchange groups the server accepts, most preferred first: the hybrid group
// X25519MLKEM768, then OpenSSL's default TLS 1.3 groups X25519, secp256r1, secp384r1.
// No OpenSSL header.

#include <array>
#include <cstdint>

#include "base/result.hpp"
#include "kem/x25519_mlkem768.hpp"

struct ssl_ctx_st;  // OpenSSL's SSL_CTX

namespace morvi::tls {

// TLS code points, in the server's order of preference.
inline constexpr std::array<std::uint16_t, 4> kServerGroupIds{0x11EC, 0x001D, 0x0017, 0x0018};
// OpenSSL's names for the same groups, same order.
inline constexpr std::array<const char*, 4> kServerGroupNames{"X25519MLKEM768", "X25519", "P-256", "P-384"};
// The list as OpenSSL's group-list setters take it.
inline constexpr const char* kServerGroupList = "X25519MLKEM768:X25519:P-256:P-384";
static_assert(kServerGroupIds[0] == kem::kX25519MlKem768GroupId);

// Sets kServerGroupList on `ctx`. Fails when OpenSSL does not know the hybrid group (the
// provider is not installed, or `ctx` was created before it was).
Status set_server_groups(ssl_ctx_st* ctx);

}  // namespace morvi::tls
