#pragma once
// Internal: the provider's entry point, for x25519_mlkem768.cpp to register. Includes
// OpenSSL's core headers; nothing outside src/kem/x25519_mlkem768*.cpp includes this file.

#include <openssl/core.h>

namespace morvi::kem {

inline constexpr const char* kX25519MlKem768ProviderName = "morvi-x25519mlkem768";

int x25519_mlkem768_provider_init(const OSSL_CORE_HANDLE* handle, const OSSL_DISPATCH* in,
                                  const OSSL_DISPATCH** out, void** provider_ctx);

}  // namespace morvi::kem
