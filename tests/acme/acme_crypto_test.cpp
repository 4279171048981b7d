// The ACME client's cryptography, checked with Python's `cryptography`: ES256 JWS (both key
// forms), the account key's PKCS#8 round trip and thumbprint, the key authorization, the
// validation certificate's acmeIdentifier, the CSR and the cache bundle.

#include <gtest/gtest.h>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include "acme/acme_certs.hpp"
#include "acme/acme_jws.hpp"
#include "base/hex.hpp"
#include "tests/acme/acme_oracle.hpp"
#include "tests/support/temp_dir.hpp"

namespace morvi::acme {
namespace {

using testing::run_acme_oracle;

// Checks the ACME client's cryptography from the outside. Signatures, thumbprints and the
// validation certificate go into temporary files and are judged by an external oracle; the
// request, the cached bundle and damaged keys are checked with OpenSSL or by what the parsers
// return. Account keys are generated afresh, so results are compared with the oracle's answer or a
// second reading, not with fixed bytes. der_text copies DER into a string byte for byte, zero
// bytes included, because the file helper is given strings.
std::string der_text(const Bytes& b) { return std::string(b.begin(), b.end()); }

TEST(AcmeBase64Url, MatchesRfc4648Vectors) {
  // RFC 4648 section 10 vectors, in the URL alphabet and without padding.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""}, {"f", "Zg"}, {"fo", "Zm8"}, {"foo", "Zm9v"}, {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy"}, {"\xfb\xff\xbf", "-_-_"}};
  // The last case covers the two characters that differ from plain base64: the bits of fb ff bf
  // split into 62, 63, 62, 63, which gives "-_-_" where the ordinary alphabet has "+/+/".
  for (const auto& [in, out] : cases) EXPECT_EQ(base64url(std::string_view(in)), out) << in;
}

TEST(AcmeJws, JwkFormVerifiesAndCarriesNonceAndUrl) {
  const AcmeAccountKey key = AcmeAccountKey::generate();
  // Without an account URL the header carries the public key itself, as needed for a request made
  // before the account exists. The oracle can then verify the signature from the JWS alone.
  const std::string jws = acme_jws(key, std::nullopt, "nonce-1", "https://acme.test/new-acct",
                                   R"({"termsOfServiceAgreed":true})");
  const testing_support::TempDir files("morvi-acme-oracle-");
  const auto out = run_acme_oracle({"jws", files.write("acme-jws.json", jws)});
  ASSERT_TRUE(out);
  const std::string expected_header = R"({"header": {"alg": "ES256", "jwk": )";
  EXPECT_NE(out->find(expected_header), std::string::npos) << *out;
  EXPECT_NE(out->find(R"("nonce": "nonce-1")"), std::string::npos) << *out;
  EXPECT_NE(out->find(R"("url": "https://acme.test/new-acct")"), std::string::npos) << *out;
  EXPECT_NE(out->find(R"("payload": "{\"termsOfServiceAgreed\":true}")"), std::string::npos) << *out;
  // The header names the key in one way only, so the account URL's member must be absent here, and
  // the key's member in the next test.
  EXPECT_EQ(out->find("kid"), std::string::npos);
}

TEST(AcmeJws, KidFormAndPostAsGetVerifyWithTheAccountKey) {
  const AcmeAccountKey key = AcmeAccountKey::generate();
  const testing_support::TempDir files("morvi-acme-oracle-");
  // The kid form does not contain the key, so the oracle needs the public key in a file of its own
  // to verify the signature.
  const std::string jwk_path = files.write("acme-jwk.json", key.jwk_json());
  for (int i = 0; i < 8; ++i) {  // several signatures: r or s with leading zero bytes must still be 32 bytes
    // The empty payload is what makes a POST-as-GET. It must stay an empty string and not turn
    // into an empty JSON object.
    const std::string jws = acme_jws(key, "https://acme.test/acct/7", "n" + std::to_string(i), "https://acme.test/o", "");
    const auto out = run_acme_oracle({"jws", files.write("acme-jws-kid.json", jws), jwk_path});
    ASSERT_TRUE(out);
    EXPECT_NE(out->find(R"("kid": "https://acme.test/acct/7")"), std::string::npos) << *out;
    EXPECT_NE(out->find(R"("payload": "")"), std::string::npos) << *out;
    EXPECT_EQ(out->find("jwk"), std::string::npos);
  }
}

TEST(AcmeAccountKeyTest, Pkcs8RoundTripAndThumbprintMatchOracle) {
  const AcmeAccountKey key = AcmeAccountKey::generate();
  const Bytes der = key.to_pkcs8_der();
  const testing_support::TempDir files("morvi-acme-oracle-");
  const auto thumb = run_acme_oracle({"thumbprint", files.write("acme-key.der", der_text(der))});
  ASSERT_TRUE(thumb);
  EXPECT_EQ(key.thumbprint(), *thumb);
  auto again = AcmeAccountKey::from_pkcs8_der(der);
  ASSERT_TRUE(again);
  // Equal public keys show that the key read back is the one written, since the account at the
  // server is bound to it.
  EXPECT_EQ(again->jwk_json(), key.jwk_json());
  // The key authorization is the token, a dot and the thumbprint, with the token taken over as it
  // is.
  EXPECT_EQ(acme_key_authorization("tok-EN_1", key), "tok-EN_1." + *thumb);
}

TEST(AcmeAccountKeyTest, DamagedOrForeignKeysAreInvalidKeyPairs) {
  Bytes der = AcmeAccountKey::generate().to_pkcs8_der();
  Bytes truncated(der.begin(), der.begin() + static_cast<long>(der.size() / 2));
  Bytes trailing = der;
  // A complete key followed by one extra byte: the reader must insist on using up all of its
  // input, not just on finding a key at the start.
  trailing.push_back(0);
  // An Ed25519 key is well-formed PKCS#8 but of the wrong algorithm for ES256, so it must be
  // refused for its type and not for its encoding.
  EVP_PKEY* ed = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  unsigned char* raw = nullptr;
  PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(ed);
  // With raw set to null, OpenSSL allocates the output buffer itself. The bytes are copied into
  // ed_der before the buffer is released with OPENSSL_free.
  const int n = i2d_PKCS8_PRIV_KEY_INFO(info, &raw);
  Bytes ed_der(raw, raw + n);
  OPENSSL_free(raw);
  PKCS8_PRIV_KEY_INFO_free(info);
  EVP_PKEY_free(ed);
  for (const Bytes& bad : {Bytes{}, Bytes{1, 2, 3}, truncated, trailing, ed_der}) {
    auto parsed = AcmeAccountKey::from_pkcs8_der(bad);
    ASSERT_FALSE(parsed);
    EXPECT_NE(parsed.error().message().find("invalid key pair"), std::string::npos);
  }
}

std::string cert_pem(const tls::CertifiedKey& key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, key.leaf());
  char* data = nullptr;
  // The pointer leads into the BIO's own memory, so the text has to be copied out before BIO_free.
  const long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

TEST(AcmeValidationCertificate, CarriesCriticalAcmeIdentifierOfTheKeyAuthorization) {
  const std::string key_authorization = "evaGxfADs6pSRb2LAv9IZf17Dt3juxGJ-PCt92wr-oA.9jg46WB3rR_AHD-EBXdN7cBkH1WOu0tA3M9fm21mqTI";
  const auto cert = make_validation_certificate("relay.example.org", key_authorization);
  ASSERT_TRUE(cert);
  const testing_support::TempDir files("morvi-acme-oracle-");
  // The oracle gets the key authorization as well, so it can work out the expected digest
  // independently; what it prints is the name in the certificate.
  const auto names = run_acme_oracle({"acmeid", files.write("acme-val.pem", cert_pem(*cert)), key_authorization});
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, "relay.example.org");
  // The certificate is of use in a TLS handshake only together with its private key, so the two
  // must belong together.
  EXPECT_EQ(X509_check_private_key(cert->leaf(), cert->key()), 1);
}

TEST(AcmeValidationCertificate, ExtensionValueIsTheDerOctetStringOfTheDigest) {
  // SHA-256("abc") from FIPS 180-2, behind the OCTET STRING tag and length.
  const Bytes value = acme_identifier_extension_value("abc");
  ASSERT_EQ(value.size(), 34u);
  // 0x04 is the tag of an OCTET STRING and 0x20 its length, 32 bytes, which with the digest makes
  // 2 + 32 = 34 bytes in all.
  EXPECT_EQ(value[0], 0x04);
  EXPECT_EQ(value[1], 0x20);
  const Bytes expected_digest = *from_hex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Bytes(value.begin() + 2, value.end()), expected_digest);
}

TEST(AcmeCertBundle, KeyAndChainInAnyOrderAndMismatchRefused) {
  // Two unrelated certificates serve as leaf and intermediate, so the bundle is accepted here
  // without the second having issued the first.
  const auto leaf = make_validation_certificate("a.example", "x.y");
  const auto other = make_validation_certificate("b.example", "x.y");
  CertificateRequest request = make_certificate_request({"a.example", "b.example"});
  // The CSR is well-formed DER that names both domains.
  const unsigned char* p = request.csr_der.data();
  // d2i_X509_REQ moves the pointer it is given forward, which is why it gets p and not the
  // vector's own data pointer.
  X509_REQ* req = d2i_X509_REQ(nullptr, &p, static_cast<long>(request.csr_der.size()));
  ASSERT_NE(req, nullptr);
  EXPECT_EQ(X509_REQ_verify(req, X509_REQ_get0_pubkey(req)), 1);
  X509_REQ_free(req);

  BIO* bio = BIO_new(BIO_s_mem());
  // No cipher and no password are given, so the key is written as unencrypted PKCS#8.
  PEM_write_bio_PKCS8PrivateKey(bio, leaf->key(), nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long key_length = BIO_get_mem_data(bio, &data);
  const std::string key_pem(data, static_cast<std::size_t>(key_length));
  BIO_free(bio);
  const std::string chain = cert_pem(*leaf) + cert_pem(*other);

  for (const std::string& pem : {key_pem + chain, chain + key_pem}) {
    auto bundle = parse_cert_bundle(pem);
    ASSERT_TRUE(bundle) << bundle.error().message();
    // Wherever the key stands, the first certificate is the leaf and the one after it the single
    // intermediate.
    EXPECT_EQ(X509_cmp(bundle->key->leaf(), leaf->leaf()), 0);
    EXPECT_EQ(sk_X509_num(bundle->key->intermediates()), 1);
    EXPECT_GT(bundle->not_after, bundle->not_before);
  }
  // The other certificate comes first and so is taken as the leaf, but the key belongs to a
  // different one.
  EXPECT_FALSE(parse_cert_bundle(cert_pem(*other) + key_pem));  // key of another certificate
  EXPECT_FALSE(parse_cert_bundle(chain));                        // no key
  EXPECT_FALSE(parse_cert_bundle(key_pem));                      // no certificate
  EXPECT_FALSE(parse_cert_bundle("-----BEGIN CERTIFICATE-----\n!!!\n-----END CERTIFICATE-----\n"));
}

}  // namespace
}  // namespace morvi::acme
