/*
 * Builds and reads the X.509 material of an ACME order with OpenSSL: the self-signed validation
 * certificate, the signing request with its key, and the cached or newly issued PEM bundle. Each
 * maker starts from a fresh P-256 key, fills the object, and signs it last. Input that cannot be
 * parsed comes back as a Result error, while a failed key generation, encoding or signing step
 * that is checked panics. Smart-pointer aliases own the OpenSSL objects until release() hands the
 * raw pointers to a tls::CertifiedKey. Between calls the code shares no state except OpenSSL's
 * per-thread error queue.
 */
#include "acme/acme_certs.hpp"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <ctime>
#include <optional>

#include "base/panic.hpp"
#include "base/random.hpp"
#include "tls/pem_io.hpp"

namespace morvi::acme {
namespace {

constexpr const char* kAcmeIdentifierOid = "1.3.6.1.5.5.7.1.31";
// The validation certificate only has to outlive one validation.
constexpr long kValidationCertLifetimeSecs = 7 * 86400;

// Frees the elements together with the stack, so whatever is pushed belongs to the stack from then
// on. The wrapper turns OpenSSL's two-argument call into the one-argument deleter that OpenSslPtr
// is given here.
void free_extension_stack(STACK_OF(X509_EXTENSION) * s) { sk_X509_EXTENSION_pop_free(s, X509_EXTENSION_free); }
void free_cert_stack(STACK_OF(X509) * s) { sk_X509_pop_free(s, X509_free); }

using ReqPtr = OpenSslPtr<X509_REQ, X509_REQ_free>;
using ExtPtr = OpenSslPtr<X509_EXTENSION, X509_EXTENSION_free>;
using ExtStackPtr = OpenSslPtr<STACK_OF(X509_EXTENSION), free_extension_stack>;
using ObjPtr = OpenSslPtr<ASN1_OBJECT, ASN1_OBJECT_free>;
using OctetPtr = OpenSslPtr<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free>;
using CertStackPtr = OpenSslPtr<STACK_OF(X509), free_cert_stack>;

using KeyPtr = PkeyPtr;

// Never returns null, so callers use the key without a check. The two null arguments select
// OpenSSL's default library context and properties.
KeyPtr new_p256_key() {
  KeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) panic("P-256 key generation failed");
  return key;
}

// Returns the oldest queued error and drops the rest, so a later failure on this thread cannot
// report a stale cause. Call it directly after the failing OpenSSL call.
std::string openssl_text() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown OpenSSL error";
  char buffer[256];
  ERR_error_string_n(code, buffer, sizeof buffer);
  return buffer;
}

// Produces OpenSSL's configuration syntax: "a.example" and "b.example" become
// "DNS:a.example,DNS:b.example". An empty vector gives an empty string.
std::string san_list(const std::vector<std::string>& domains) {
  std::string out;
  for (const auto& d : domains) {
    if (!out.empty()) out += ',';
    out += "DNS:" + d;
  }
  return out;
}

// The caller owns the returned extension. A list that OpenSSL rejects panics, so the result is
// never null.
X509_EXTENSION* san_extension(X509V3_CTX* ctx, const std::string& list) {
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, NID_subject_alt_name, list.c_str());
  if (ext == nullptr) panic("subjectAltName encoding failed");
  return ext;
}

// ASN1_TIME_to_tm fills the fields in GMT, hence timegm; mktime would shift the result by the
// machine's time zone.
std::optional<std::int64_t> unix_time(const ASN1_TIME* time) {
  std::tm tm{};
  if (ASN1_TIME_to_tm(time, &tm) != 1) return std::nullopt;
  return static_cast<std::int64_t>(timegm(&tm));
}

}  // namespace

Bytes acme_identifier_extension_value(std::string_view key_authorization) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(key_authorization.data(), key_authorization.size(), digest, &length, EVP_sha256(), nullptr) != 1 ||
      length != 32) {
    panic("SHA-256 failed");
  }
  // DER OCTET STRING: tag 0x04, length 32, the digest.
  Bytes out(2 + length);
  // Lengths below 128 fit DER's one-byte form, so the value is 2 + 32 = 34 bytes and starts 04 20.
  out[0] = 0x04;
  out[1] = static_cast<std::uint8_t>(length);
  std::memcpy(out.data() + 2, digest, length);
  return out;
}

// The subject name is also the issuer name and the certificate's own key signs it, which makes it
// self-signed. The result carries an empty chain.
std::shared_ptr<const tls::CertifiedKey> make_validation_certificate(std::string_view domain,
                                                                std::string_view key_authorization) {
  KeyPtr key = new_p256_key();
  X509Ptr cert(X509_new());
  if (!cert) panic("X509_new failed");
  X509_set_version(cert.get(), X509_VERSION_3);
  // 16 bytes give bits 0 to 127, so the two bit operations below touch the lowest and the highest
  // bit of the serial.
  const auto serial = random_array<16>();
  {
    BIGNUM* bn = BN_bin2bn(serial.data(), static_cast<int>(serial.size()), nullptr);
    BN_set_bit(bn, 0);  // never zero
    BN_clear_bit(bn, 127);  // positive in DER without a leading zero byte
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
    BN_free(bn);
  }
  // Starting an hour in the past tolerates a validating server whose clock runs behind this one.
  // The whole window is therefore seven days and one hour.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), kValidationCertLifetimeSecs);
  X509_NAME* name = X509_get_subject_name(cert.get());
  // The C API below reads a terminated string (length -1), which a string_view does not promise.
  const std::string cn(domain);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1,
                             0);
  X509_set_issuer_name(cert.get(), name);
  X509_set_pubkey(cert.get(), key.get());

  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  ExtPtr san(san_extension(&ctx, "DNS:" + cn));
  // X509_add_ext stores a copy, so san still owns and frees its extension.
  X509_add_ext(cert.get(), san.get(), -1);

  const Bytes value = acme_identifier_extension_value(key_authorization);
  // The 1 accepts dotted numbers only, so the lookup does not depend on OpenSSL knowing a name for
  // this extension.
  ObjPtr oid(OBJ_txt2obj(kAcmeIdentifierOid, 1));
  OctetPtr octets(ASN1_OCTET_STRING_new());
  if (!oid || !octets || ASN1_OCTET_STRING_set(octets.get(), value.data(), static_cast<int>(value.size())) != 1) {
    panic("acmeIdentifier encoding failed");
  }
  // An extension's content is itself wrapped in an OCTET STRING, so the digest ends up inside two:
  // the one built by acme_identifier_extension_value and this outer one.
  ExtPtr ident(
      X509_EXTENSION_create_by_OBJ(nullptr, oid.get(), /*crit=*/1, octets.get()));
  if (!ident || X509_add_ext(cert.get(), ident.get(), -1) != 1) panic("acmeIdentifier encoding failed");

  // Signing comes after all fields and extensions because the signature covers them. The call
  // returns the signature's length, so failure is zero or less.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) panic("validation certificate signing failed");
  STACK_OF(X509)* none = sk_X509_new_null();
  if (none == nullptr) panic("out of memory");
  return std::make_shared<const tls::CertifiedKey>(cert.release(), none, key.release());
}

// The key leaves as PEM text and the request as DER; the EVP_PKEY itself is freed on return. The
// PEM must be kept, as it is the one copy of the key that matches the request.
CertificateRequest make_certificate_request(const std::vector<std::string>& domains) {
  KeyPtr key = new_p256_key();
  ReqPtr req(X509_REQ_new());
  if (!req) panic("X509_REQ_new failed");
  // The encoded value 0 means version 1 of the request format.
  X509_REQ_set_version(req.get(), 0);
  // The first domain alone becomes the common name; the subjectAltName below lists it again with
  // the others.
  if (!domains.empty()) {
    X509_NAME_add_entry_by_txt(X509_REQ_get_subject_name(req.get()), "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(domains.front().c_str()), -1, -1, 0);
  }
  X509_REQ_set_pubkey(req.get(), key.get());
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, nullptr, nullptr, req.get(), nullptr, 0);
  ExtStackPtr exts(sk_X509_EXTENSION_new_null());
  // The stack now owns the extension and frees it with exts.
  sk_X509_EXTENSION_push(exts.get(), san_extension(&ctx, san_list(domains)));
  if (X509_REQ_add_extensions(req.get(), exts.get()) != 1) panic("CSR extension encoding failed");
  if (X509_REQ_sign(req.get(), key.get(), EVP_sha256()) <= 0) panic("CSR signing failed");

  CertificateRequest out;
  // A null pointer makes i2d_X509_REQ allocate the buffer, which must go back through
  // OPENSSL_free.
  unsigned char* der = nullptr;
  const int length = i2d_X509_REQ(req.get(), &der);
  if (length <= 0) panic("CSR encoding failed");
  out.csr_der.assign(der, der + length);
  OPENSSL_free(der);

  BioPtr bio(BIO_new(BIO_s_mem()));
  // A null cipher writes the key unencrypted, under the "PRIVATE KEY" label that parse_cert_bundle
  // accepts.
  if (!bio || PEM_write_bio_PKCS8PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    panic("PKCS#8 PEM encoding failed");
  }
  char* data = nullptr;
  // Points into the BIO's own buffer without copying, so data is valid only while bio lives.
  const long size = BIO_get_mem_data(bio.get(), &data);
  out.key_pem.assign(data, static_cast<std::size_t>(size));
  // Wipes the BIO's copy of the private key before its memory is released; the copy in key_pem
  // remains for the caller.
  OPENSSL_cleanse(data, static_cast<std::size_t>(size));
  return out;
}

Result<std::pair<std::int64_t, std::int64_t>> certificate_validity(ByteView der) {
  const unsigned char* p = der.data();
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) return fail(Error("not an X.509 certificate: " + openssl_text()));
  const auto from = unix_time(X509_get0_notBefore(cert.get()));
  const auto to = unix_time(X509_get0_notAfter(cert.get()));
  if (!from || !to) return fail(Error("unreadable certificate validity"));
  return std::pair{*from, *to};
}

// Sorts the blocks by label in one pass and then checks the set as a whole. Blocks with other
// labels are skipped, and certificates keep their order, so the first one is taken as the leaf.
Result<CertBundle> parse_cert_bundle(std::string_view pem) {
  tls::PemReader reader(pem);
  if (!reader.valid()) panic("out of memory");
  KeyPtr key;
  CertStackPtr chain(sk_X509_new_null());
  tls::PemBlock block;
  for (;;) {
    const tls::PemRead read = reader.next(block);
    if (read == tls::PemRead::End) break;
    if (read == tls::PemRead::Malformed) return fail(Error("malformed PEM: " + openssl_text()));
    const std::string label(block.label());
    // The d2i functions advance the pointer they are given, so they get this local copy.
    const unsigned char* p = block.der().data();
    const long length = static_cast<long>(block.der().size());
    std::string problem;
    if (label == "CERTIFICATE") {
      X509* cert = d2i_X509(nullptr, &p, length);
      if (cert == nullptr) problem = "bad CERTIFICATE block: " + openssl_text();
      else sk_X509_push(chain.get(), cert);
    } else if (label == "PRIVATE KEY" || label == "EC PRIVATE KEY") {
      if (key) {
        problem = "more than one private key";
      } else {
        // "PRIVATE KEY" does not tell the algorithm, so OpenSSL detects it from the contents; "EC
        // PRIVATE KEY" names it in the label.
        key.reset(label == "PRIVATE KEY" ? d2i_AutoPrivateKey(nullptr, &p, length)
                                         : d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, length));
        if (!key) problem = "bad private key block: " + openssl_text();
      }
    }
    if (!problem.empty()) return fail(Error(problem));
  }
  if (sk_X509_num(chain.get()) == 0) return fail(Error("no certificate in the bundle"));
  if (!key) return fail(Error("no private key in the bundle"));
  // Taking the leaf off leaves just the issuing certificates in chain, as CertifiedKey receives
  // them separately. The stack no longer owns the leaf, so leaf_owner must.
  X509* leaf = sk_X509_shift(chain.get());
  X509Ptr leaf_owner(leaf);
  if (X509_check_private_key(leaf, key.get()) != 1) {
    // The message here is fixed text, so the queued OpenSSL error is dropped before it can surface
    // in a later openssl_text call.
    ERR_clear_error();
    return fail(Error("the private key does not belong to the certificate"));
  }
  const auto from = unix_time(X509_get0_notBefore(leaf));
  const auto to = unix_time(X509_get0_notAfter(leaf));
  if (!from || !to) return fail(Error("unreadable certificate validity"));
  CertBundle out;
  out.not_before = *from;
  out.not_after = *to;
  // Ownership is given up only here, after the last check that can fail, so earlier returns free
  // everything.
  out.key = std::make_shared<const tls::CertifiedKey>(leaf_owner.release(), chain.release(), key.release());
  return out;
}

}  // namespace morvi::acme
