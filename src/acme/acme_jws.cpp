/*
 * Holds a P-256 private key and signs JSON requests with it. A key enters through generate() or
 * from_pkcs8_der(), and the constructor then derives its public JWK text once, which later serves
 * both the request header and the thumbprint. acme_jws() encodes header and payload as base64url,
 * has sign() cover the two joined by a dot, and wraps the three parts in JSON. Input that may be
 * bad, the stored DER, comes back as an error, while an OpenSSL failure on a key already accepted
 * panics.
 */
#include "acme/acme_jws.hpp"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <utility>

#include "base/json_writer.hpp"
#include "base/openssl_ptr.hpp"
#include "base/panic.hpp"

namespace morvi::acme {
namespace {

constexpr std::size_t kCoordinateBytes = 32;

using EcdsaSigPtr = OpenSslPtr<ECDSA_SIG, ECDSA_SIG_free>;
using Pkcs8Ptr = OpenSslPtr<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>;

// The number is padded on the left to the full 32 bytes. A coordinate that happens to fit in 31
// bytes still yields 32, the first being 00; without the padding its base64url text, and so the
// thumbprint, would differ from what the server computes.
ByteArray<kCoordinateBytes> coordinate(EVP_PKEY* key, const char* name) {
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &raw) != 1) panic("EC public key coordinate unavailable");
  BnPtr bn(raw);
  ByteArray<kCoordinateBytes> out{};
  if (BN_bn2binpad(bn.get(), out.data(), static_cast<int>(out.size())) != static_cast<int>(out.size())) {
    panic("EC public key coordinate too large");
  }
  return out;
}

// The key type is tested first because only an EC key has a group name to read. Both spellings of
// the curve are accepted, since OpenSSL knows it under either name.
bool is_p256(EVP_PKEY* key) {
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_EC) return false;
  char group[32] = {};
  std::size_t length = 0;
  if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &length) != 1) {
    return false;
  }
  return std::string_view(group, length) == "prime256v1" || std::string_view(group, length) == "P-256";
}

// The order of these calls fixes the bytes that thumbprint() hashes. Reordering them would still
// give a valid JWK but change the thumbprint, and with it the key authorizations.
std::string make_jwk(EVP_PKEY* key) {
  json::Writer w;
  w.begin_object();
  w.key("crv");
  w.string("P-256");
  w.key("kty");
  w.string("EC");
  w.key("x");
  w.string(base64url(coordinate(key, OSSL_PKEY_PARAM_EC_PUB_X)));
  w.key("y");
  w.string(base64url(coordinate(key, OSSL_PKEY_PARAM_EC_PUB_Y)));
  w.end_object();
  return std::move(w).take();
}

}  // namespace

std::string base64url(ByteView bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  // Exact unpadded length, rounded up: 1 byte gives 2 characters, 2 give 3, 3 give 4, and a
  // 32-byte digest gives 43.
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t n = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    // A single leftover byte fills two characters, the low four bits of the second being zero: "M"
    // is 0x4D, whose 6-bit groups 19 and 16 give "TQ".
    const std::uint32_t n = std::uint32_t{bytes[i]} << 16;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
  } else if (rest == 2) {
    // Two leftover bytes fill three characters, with two zero bits at the end: "Ma" gives groups
    // 19, 22 and 4, so "TWE".
    const std::uint32_t n = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
  }
  return out;
}

std::string base64url(std::string_view text) {
  return base64url(ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Takes ownership of `key`, which must already be known to be P-256: make_jwk() writes that curve
// name without checking.
AcmeAccountKey::AcmeAccountKey(EVP_PKEY* key) : key_(key), jwk_(make_jwk(key)) {}

AcmeAccountKey::~AcmeAccountKey() { EVP_PKEY_free(key_); }

// The source is left with a null key, which its destructor may free harmlessly, but it can no
// longer sign or be encoded.
AcmeAccountKey::AcmeAccountKey(AcmeAccountKey&& other) noexcept
    : key_(std::exchange(other.key_, nullptr)), jwk_(std::move(other.jwk_)) {}

AcmeAccountKey& AcmeAccountKey::operator=(AcmeAccountKey&& other) noexcept {
  // Without this test, a self-move would free the key and leave null in its place.
  if (this != &other) {
    EVP_PKEY_free(key_);
    key_ = std::exchange(other.key_, nullptr);
    jwk_ = std::move(other.jwk_);
  }
  return *this;
}

AcmeAccountKey AcmeAccountKey::generate() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  if (key == nullptr) panic("P-256 key generation failed");
  return AcmeAccountKey(key);
}

Result<AcmeAccountKey> AcmeAccountKey::from_pkcs8_der(ByteView der) {
  const unsigned char* p = der.data();
  Pkcs8Ptr info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size())));
  EVP_PKEY* key = nullptr;
  // d2i moves `p` past what it parsed, so comparing it with the end rejects input with extra bytes
  // after a valid structure.
  if (info && p == der.data() + der.size()) key = EVP_PKCS82PKEY(info.get());
  if (key == nullptr) {
    // OpenSSL's error queue belongs to the thread; entries left here could be taken for the cause
    // of a later, unrelated failure.
    ERR_clear_error();
    return fail(Error("invalid key pair: not a PKCS#8 private key"));
  }
  if (!is_p256(key)) {
    // No AcmeAccountKey owns the key yet, so this path has to free it by hand.
    EVP_PKEY_free(key);
    return fail(Error("invalid key pair: not an ECDSA P-256 key"));
  }
  return AcmeAccountKey(key);
}

Bytes AcmeAccountKey::to_pkcs8_der() const {
  Pkcs8Ptr info(EVP_PKEY2PKCS8(key_));
  if (!info) panic("PKCS#8 encoding failed");
  unsigned char* der = nullptr;
  const int length = i2d_PKCS8_PRIV_KEY_INFO(info.get(), &der);
  if (length <= 0) panic("PKCS#8 encoding failed");
  Bytes out(der, der + length);
  // The buffer holds the private key in plain form, so it is wiped before it is freed. The
  // returned copy is the caller's to protect.
  OPENSSL_clear_free(der, static_cast<std::size_t>(length));
  return out;
}

std::string AcmeAccountKey::thumbprint() const {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(jwk_.data(), jwk_.size(), digest, &length, EVP_sha256(), nullptr) != 1) panic("SHA-256 failed");
  return base64url(ByteView(digest, length));
}

ByteArray<64> AcmeAccountKey::sign(std::string_view message) const {
  MdCtxPtr ctx(EVP_MD_CTX_new());
  std::size_t der_length = 0;
  // The call without an output buffer only asks for the largest size the signature can have.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key_) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &der_length, reinterpret_cast<const unsigned char*>(message.data()),
                     message.size()) != 1) {
    panic("ES256 signing failed");
  }
  Bytes der(der_length);
  if (EVP_DigestSign(ctx.get(), der.data(), &der_length, reinterpret_cast<const unsigned char*>(message.data()),
                     message.size()) != 1) {
    panic("ES256 signing failed");
  }
  // OpenSSL gives the DER SEQUENCE { r, s }; JWS wants both integers as fixed 32 bytes.
  const unsigned char* p = der.data();
  // The second call lowered `der_length` to the real size, which can be below der.size(): DER
  // integers vary in length with their leading bits. Decoding therefore goes by `der_length`.
  EcdsaSigPtr sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der_length)));
  if (!sig) panic("ES256 signature decoding failed");
  ByteArray<64> out{};
  // r fills bytes 0 to 31 and s bytes 32 to 63, each padded on the left with zeros when it is
  // short.
  if (BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), out.data(), 32) != 32 ||
      BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), out.data() + 32, 32) != 32) {
    panic("ES256 signature too large");
  }
  return out;
}

std::string acme_jws(const AcmeAccountKey& key, std::optional<std::string_view> kid, std::string_view nonce,
                     std::string_view url, std::string_view payload) {
  json::Writer header;
  header.begin_object();
  header.key("alg");
  header.string("ES256");
  // The header carries either `kid` or `jwk`, never both.
  if (kid) {
    header.key("kid");
    header.string(*kid);
  } else {
    header.key("jwk");
    header.raw(key.jwk_json());
  }
  header.key("nonce");
  header.string(nonce);
  header.key("url");
  header.string(url);
  header.end_object();
  const std::string protected64 = base64url(header.text());
  const std::string payload64 = base64url(payload);
  // The signature covers the encoded texts, and these same strings are sent below; encoding the
  // JSON again in between could break verification. With an empty payload the signed text simply
  // ends in the dot.
  const ByteArray<64> signature = key.sign(protected64 + "." + payload64);

  json::Writer w(protected64.size() + payload64.size() + 160);
  w.begin_object();
  w.key("protected");
  w.string(protected64);
  w.key("payload");
  w.string(payload64);
  w.key("signature");
  w.string(base64url(signature));
  w.end_object();
  return std::move(w).take();
}

std::string acme_key_authorization(std::string_view token, const AcmeAccountKey& key) {
  std::string out(token);
  out += '.';
  out += key.thumbprint();
  return out;
}

}  // namespace morvi::acme
