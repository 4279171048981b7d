#pragma once
// The certificates the ACME client makes or reads: the TLS-ALPN-01 validation certificate,
// the certificate signing request of a new order, and the cached bundle (the certificate's
// private key and its chain in PEM). OpenSSL types stay in the .cpp.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "tls/certified_key.hpp"

namespace morvi::acme {

// The acmeIdentifier extension's value: the DER OCTET STRING (04 20 ...) holding
// SHA-256 of the key authorization.
Bytes acme_identifier_extension_value(std::string_view key_authorization);

// A self-signed certificate for `domain` (subjectAltName dNSName) with the critical
// acmeIdentifier extension (1.3.6.1.5.5.7.1.31), under a new P-256 key.
std::shared_ptr<const tls::CertifiedKey> make_validation_certificate(std::string_view domain,
                                                                std::string_view key_authorization);

// A certificate key made for one order, and its signing request.
struct CertificateRequest {
  std::string key_pem;  // PKCS#8 "PRIVATE KEY" block
  Bytes csr_der;        // subjectAltName with every domain, signed with the key
};
CertificateRequest make_certificate_request(const std::vector<std::string>& domains);

// A parsed cache bundle: the certified key and the leaf's validity (Unix seconds).
struct CertBundle {
  std::shared_ptr<const tls::CertifiedKey> key;
  std::int64_t not_before = 0;
  std::int64_t not_after = 0;
};

// Reads a bundle: one private key block ("PRIVATE KEY" or "EC PRIVATE KEY") and the chain's
// "CERTIFICATE" blocks (leaf first), in any block order. Fails when a part is missing, the
// PEM is damaged, or the key does not belong to the leaf.
Result<CertBundle> parse_cert_bundle(std::string_view pem);

// The leaf's notBefore and notAfter of a DER certificate, as Unix seconds.
Result<std::pair<std::int64_t, std::int64_t>> certificate_validity(ByteView der);

}  // namespace morvi::acme
