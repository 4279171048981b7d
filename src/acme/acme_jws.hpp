#pragma once
// The ACME account key (ECDSA P-256) and the JSON Web Signatures it makes (ES256, flattened
// JSON serialization). Signatures are the raw 64-byte r||s, every binary field base64url
// without padding. OpenSSL types stay in the .cpp.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/result.hpp"

struct evp_pkey_st;

namespace morvi::acme {

// base64url (RFC 4648 section 5) without padding.
std::string base64url(ByteView bytes);
std::string base64url(std::string_view text);

class AcmeAccountKey {
 public:
  // A new random P-256 key.
  static AcmeAccountKey generate();
  // A key from PKCS#8 DER, as the cache stores it. Anything else (other curves, other key
  // kinds, damaged bytes) fails with a text holding "invalid key pair".
  static Result<AcmeAccountKey> from_pkcs8_der(ByteView der);

  ~AcmeAccountKey();
  AcmeAccountKey(AcmeAccountKey&& other) noexcept;
  AcmeAccountKey& operator=(AcmeAccountKey&& other) noexcept;
  AcmeAccountKey(const AcmeAccountKey&) = delete;
  AcmeAccountKey& operator=(const AcmeAccountKey&) = delete;

  Bytes to_pkcs8_der() const;
  // {"crv":"P-256","kty":"EC","x":...,"y":...}: the members in lexicographic order, no
  // white space, which is also the input of the thumbprint (RFC 7638).
  const std::string& jwk_json() const { return jwk_; }
  // base64url(SHA-256(jwk_json())).
  std::string thumbprint() const;
  // ES256 over `message`: r||s, 32 bytes each.
  ByteArray<64> sign(std::string_view message) const;

 private:
  explicit AcmeAccountKey(evp_pkey_st* key);
  evp_pkey_st* key_;
  std::string jwk_;
};

// A flattened JWS: {"protected":...,"payload":...,"signature":...}. The protected header
// names the key by `kid` (the account URL) when given, else by its `jwk`; `payload` empty
// makes a POST-as-GET.
std::string acme_jws(const AcmeAccountKey& key, std::optional<std::string_view> kid, std::string_view nonce,
                     std::string_view url, std::string_view payload);

// The key authorization of a challenge token: token "." thumbprint.
std::string acme_key_authorization(std::string_view token, const AcmeAccountKey& key);

}  // namespace morvi::acme
