/*
 * Chooses certificates for TLS handshakes while another part of the program replaces them. One
 * mutex guards both the current certificate and a map of validation certificates keyed by
 * lower-case domain. Lookups return shared handles, so a certificate stays alive for its user
 * after being replaced or cleared. serve_acme_validation() connects the map to OpenSSL through a
 * callback that runs in each handshake of the challenge configuration.
 */
#include "acme/acme_resolver.hpp"

#include <openssl/ssl.h>

#include <algorithm>
#include <cctype>

#include "tls/tls_server_config.hpp"

namespace morvi::acme {
namespace {

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which a
  // plain char can hold.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Returning 0 makes OpenSSL abort the handshake; 1 lets it go on with the certificate set here.
int validation_certificate_callback(SSL* ssl, void* arg) {
  const auto* resolver = static_cast<const AcmeCertResolver*>(arg);
  const char* server_name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  if (server_name == nullptr) return 0;
  std::shared_ptr<const tls::CertifiedKey> key = resolver->resolve_validation(server_name);
  if (!key) return 0;
  // The final 1 lets the call replace a certificate and key already set on this connection.
  return SSL_use_cert_and_key(ssl, key->leaf(), key->key(), key->intermediates(), 1) == 1 ? 1 : 0;
}

// Keeps the resolver alive as long as the configuration's SSL_CTX.
int resolver_holder_index() {
  // The static makes the process reserve a single slot, shared by all contexts; the callback
  // deletes the stored handle when its SSL_CTX is freed.
  static const int index = SSL_CTX_get_ex_new_index(
      0, nullptr, nullptr, nullptr,
      [](void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
        delete static_cast<std::shared_ptr<const AcmeCertResolver>*>(ptr);
      });
  return index;
}

}  // namespace

std::shared_ptr<const tls::CertifiedKey> AcmeCertResolver::resolve() const {
  std::lock_guard lock(mutex_);
  return current_;
}

std::shared_ptr<const tls::CertifiedKey> AcmeCertResolver::resolve_validation(std::string_view server_name) const {
  const std::string key = lower_ascii(server_name);
  std::lock_guard lock(mutex_);
  auto it = validation_.find(key);
  return it == validation_.end() ? nullptr : it->second;
}

void AcmeCertResolver::deploy(std::shared_ptr<const tls::CertifiedKey> key) {
  std::lock_guard lock(mutex_);
  current_.swap(key);
  // The old handle is released after the lock, in `key`'s destructor.
}

void AcmeCertResolver::set_validation(std::string_view domain, std::shared_ptr<const tls::CertifiedKey> key) {
  std::string name = lower_ascii(domain);
  std::lock_guard lock(mutex_);
  // A second certificate for the same domain replaces the first.
  validation_[std::move(name)] = std::move(key);
}

void AcmeCertResolver::clear_validation(std::string_view domain) {
  const std::string name = lower_ascii(domain);
  std::lock_guard lock(mutex_);
  validation_.erase(name);
}

void serve_acme_validation(tls::TlsServerConfig& challenge, std::shared_ptr<const AcmeCertResolver> resolver) {
  const AcmeCertResolver* raw = resolver.get();
  // Every SSL_CTX of the configuration: one per event loop's library context.
  for (SSL_CTX* ctx : challenge.native_handles()) {
    // Each context owns a separate heap copy of the handle, so the raw pointer given to the
    // callback stays valid until the last context is gone.
    SSL_CTX_set_ex_data(ctx, resolver_holder_index(), new std::shared_ptr<const AcmeCertResolver>(resolver));
    SSL_CTX_set_cert_cb(ctx, validation_certificate_callback, const_cast<AcmeCertResolver*>(raw));
  }
}

}  // namespace morvi::acme
