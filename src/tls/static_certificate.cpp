#include "tls/static_certificate.hpp"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/error_text.hpp"
#include "base/log.hpp"
#include "base/open_regular_file.hpp"
#include "base/openssl_error.hpp"
#include "tls/pem_io.hpp"

namespace morvi::tls {
namespace {

bool is_private_key_label(std::string_view label) {
  return label == "RSA PRIVATE KEY" || label == PEM_STRING_PKCS8INF || label == "EC PRIVATE KEY";
}

struct CopiedPemBlock {
  std::string label;
  std::vector<unsigned char> der;
  // A legacy encrypted block ("Proc-Type: 4,ENCRYPTED") carries cipher text, not a key.
  bool encrypted = false;
};

// Only a regular file is read, and the open never waits: a path naming a FIFO would otherwise
// hold start-up (or a SIGHUP reload) until some writer came along.
Result<std::string> read_whole_file(const std::string& path) {
  auto file = open_regular_file(path.c_str(), O_RDONLY);
  if (!file) {
    if (file.error().not_regular()) {
      return fail(Error(std::string("not a regular file (") + std::string(file_type_text(file.error().file_type)) + ")"));
    }
    return fail(Error(std::string("cannot open file: ") + std::strerror(file.error().errno_value)));
  }
  std::string text;
  char buffer[16384];
  while (true) {
    const ssize_t n = ::read(file->fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error(std::string("cannot read file: ") + std::strerror(errno)));
    }
    if (n == 0) return text;
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

// Every PEM block of `text` in order. Text outside blocks is ignored; a block without its
// end line, a bad start line or bad base64 makes the whole text malformed.
Result<std::vector<CopiedPemBlock>> read_pem_blocks(const std::string& text) {
  PemReader reader(text);
  if (!reader.valid()) return fail(openssl_error("out of memory reading PEM text"));
  std::vector<CopiedPemBlock> blocks;
  PemBlock block;
  for (;;) {
    switch (reader.next(block)) {
      case PemRead::End:
        return blocks;
      case PemRead::Malformed:
        return fail(openssl_error("malformed PEM text"));
      case PemRead::Block:
        break;
    }
    const ByteView der = block.der();
    blocks.push_back(CopiedPemBlock{std::string(block.label()), std::vector<unsigned char>(der.begin(), der.end()),
                                    block.has_headers()});
  }
}

Result<std::vector<X509Ptr>> load_chain(const std::string& cert_path) {
  auto text = read_whole_file(cert_path);
  if (!text) return fail(std::move(text).error());
  auto blocks = read_pem_blocks(*text);
  if (!blocks) return fail(std::move(blocks).error());
  std::vector<X509Ptr> chain;
  for (const CopiedPemBlock& block : *blocks) {
    if (block.encrypted || block.label != PEM_STRING_X509) continue;
    const unsigned char* p = block.der.data();
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(block.der.size())));
    if (!cert) return fail(openssl_error("certificate block is not a valid X.509 certificate"));
    chain.push_back(std::move(cert));
  }
  if (chain.empty()) return fail(Error("no PEM certificates found"));
  return chain;
}

// The first unencrypted private-key block. Blocks are only read here, never decrypted, so no
// pass-phrase prompt can ever be reached: an encrypted key is refused with a hint instead.
Result<CopiedPemBlock> find_key_block(const std::string& key_path) {
  auto text = read_whole_file(key_path);
  if (!text) return fail(std::move(text).error());
  auto blocks = read_pem_blocks(*text);
  if (!blocks) return fail(std::move(blocks).error());
  bool encrypted = false;
  for (CopiedPemBlock& block : *blocks) {
    if (!block.encrypted && is_private_key_label(block.label)) return std::move(block);
    encrypted = encrypted || block.label == PEM_STRING_PKCS8 || (block.encrypted && is_private_key_label(block.label));
  }
  if (encrypted) {
    return fail(Error(
        "no PEM private key found: the key is encrypted with a passphrase, and the relay needs it unencrypted (it "
        "never asks for a passphrase). Decrypt a copy readable by the service user only (for example `openssl "
        "pkey -in KEY -out PLAIN_KEY`) and point key_path at it"));
  }
  return fail(Error("no PEM private key found"));
}

// Decodes the DER of a key block by its label. Pure DER decoding: no pass-phrase callback
// can be reached from here.
Result<PkeyPtr> decode_key(const CopiedPemBlock& block) {
  const unsigned char* p = block.der.data();
  const long length = static_cast<long>(block.der.size());
  EVP_PKEY* key = nullptr;
  if (block.label == "RSA PRIVATE KEY") {
    key = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, length);
  } else if (block.label == "EC PRIVATE KEY") {
    key = d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, length);
  } else {
    key = d2i_AutoPrivateKey(nullptr, &p, length);
  }
  if (key == nullptr) return fail(openssl_error("unsupported or invalid private key"));
  return PkeyPtr(key);
}

}  // namespace

Result<std::shared_ptr<const CertifiedKey>> load_static_certificate(const std::string& cert_path,
                                                                    const std::string& key_path) {
  auto chain = load_chain(cert_path);
  if (!chain) return fail(std::move(chain).error().context("failed to load TLS certificate chain from " + cert_path));
  auto block = find_key_block(key_path);
  if (!block) return fail(std::move(block).error().context("failed to load TLS private key from " + key_path));

  const std::string mismatch = "TLS key " + key_path + " does not match certificate " + cert_path;
  auto key = decode_key(*block);
  if (!key) return fail(std::move(key).error().context(mismatch));
  X509* leaf = chain->front().get();
  // A certificate key OpenSSL cannot extract, or a key type it cannot compare (-2), is
  // accepted without the comparison.
  if (EVP_PKEY* cert_key = X509_get0_pubkey(leaf); cert_key != nullptr) {
    const int same = EVP_PKEY_eq(cert_key, key->get());
    if (same == 0 || same == -1) {
      ERR_clear_error();
      return fail(Error(mismatch, Error("the private key's public key differs from the certificate's")));
    }
  }
  ERR_clear_error();

  STACK_OF(X509)* intermediates = sk_X509_new_null();
  if (intermediates == nullptr) return fail(openssl_error("out of memory building the certificate chain"));
  for (std::size_t i = 1; i < chain->size(); ++i) {
    if (sk_X509_push(intermediates, (*chain)[i].get()) == 0) {
      sk_X509_pop_free(intermediates, X509_free);
      return fail(openssl_error("out of memory building the certificate chain"));
    }
    (*chain)[i].release();
  }
  return std::shared_ptr<const CertifiedKey>(
      std::make_shared<CertifiedKey>(chain->front().release(), intermediates, key->release()));
}

std::optional<std::int64_t> certified_key_not_after(const CertifiedKey& key) {
  unsigned char* der = nullptr;
  const int length = i2d_X509(key.leaf(), &der);
  if (length <= 0) {
    ERR_clear_error();
    return std::nullopt;
  }
  auto not_after = cert_not_after(ByteView(der, static_cast<std::size_t>(length)));
  OPENSSL_free(der);
  return not_after;
}

StaticCertResolver::StaticCertResolver(std::string cert_path, std::string key_path,
                                       std::shared_ptr<const CertifiedKey> current,
                                       std::shared_ptr<CertExpiry> expiry)
    : cert_path_(std::move(cert_path)),
      key_path_(std::move(key_path)),
      current_(std::move(current)),
      expiry_(std::move(expiry)) {}

std::shared_ptr<const CertifiedKey> StaticCertResolver::resolve() const {
  std::shared_lock lock(mutex_);
  return current_;
}

void StaticCertResolver::reload() {
  // Both files are read and parsed before the lock is taken: handshakes never wait on I/O.
  auto loaded = load_static_certificate(cert_path_, key_path_);
  if (!loaded) {
    MORVI_LOG_ERROR(log_target::kTls, "SIGHUP: TLS certificate reload failed, keeping the old one: {}",
                    error_with_causes(loaded.error()));
    return;
  }
  if (auto not_after = certified_key_not_after(**loaded)) expiry_->store(*not_after);
  {
    std::unique_lock lock(mutex_);
    current_ = std::move(*loaded);
  }
  check_cert_expiry(*expiry_);
  MORVI_LOG_INFO(log_target::kTls, "SIGHUP: TLS certificate reloaded");
}

}  // namespace morvi::tls
