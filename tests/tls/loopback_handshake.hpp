/*
 * Joins one SSL object from each context through four memory BIOs and turns the handshake by hand,
 * in one thread and without sockets. make_server_ctx and make_client_ctx give null when OpenSSL
 * refuses the group list, so check them before run_handshake. That function lets client and server
 * take turns, carries the pending bytes across after each turn, and returns both SSL objects with
 * what each side reached.
 */
#pragma once
// Test and benchmark helper: a TLS 1.3 client and server SSL_CTX with a throw-away Ed25519
// certificate, and a full handshake between them over in-memory BIOs. The pump can rewrite
// the client's first flight, to send a corrupted key share.

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/openssl_ptr.hpp"

namespace morvi::tls::testing {

// One self-signed Ed25519 certificate for the whole process (made once, never freed).
inline std::pair<X509*, EVP_PKEY*> test_certificate() {
  static const std::pair<X509*, EVP_PKEY*> cert = [] {
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    X509* x = X509_new();
    // X.509 versions count from zero, so 2 means v3.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 86400);
    X509_set_pubkey(x, key);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1,
                               0);
    X509_set_issuer_name(x, name);
    // Ed25519 takes no separate digest, hence the null. Signing comes last because the signature
    // covers every field set above.
    X509_sign(x, key, nullptr);
    return std::make_pair(x, key);
  }();
  return cert;
}

inline SslCtxPtr make_server_ctx(const char* groups, int min_version = TLS1_3_VERSION,
                                 int max_version = TLS1_3_VERSION) {
  SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  auto [cert, key] = test_certificate();
  SSL_CTX_set_min_proto_version(ctx.get(), min_version);
  SSL_CTX_set_max_proto_version(ctx.get(), max_version);
  // The context takes its own reference to the certificate and the key, so freeing it leaves the
  // shared pair alive.
  SSL_CTX_use_certificate(ctx.get(), cert);
  SSL_CTX_use_PrivateKey(ctx.get(), key);
  SSL_CTX_set_num_tickets(ctx.get(), 0);
  if (SSL_CTX_set1_groups_list(ctx.get(), groups) != 1) return nullptr;
  return ctx;
}

// Only the upper version is set here. With max_version at TLS 1.2, the server context needs a
// lower min_version too, or the two share no version.
inline SslCtxPtr make_client_ctx(const char* groups, int max_version = TLS1_3_VERSION) {
  SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  SSL_CTX_set_max_proto_version(ctx.get(), max_version);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  if (SSL_CTX_set1_groups_list(ctx.get(), groups) != 1) return nullptr;
  return ctx;
}

struct Handshake {
  SslPtr client;
  SslPtr server;
  bool client_done = false;
  bool server_done = false;
  int server_alert = -1;  // description of the alert the server sent, -1 for none
};

// Runs a handshake; `rewrite_first_flight` may change the client's first bytes; the client
// offers `session` for resumption when one is given.
inline Handshake run_handshake(SSL_CTX* client_ctx, SSL_CTX* server_ctx,
                               const std::function<void(std::vector<std::uint8_t>&)>& rewrite_first_flight = {},
                               SSL_SESSION* session = nullptr) {
  Handshake h;
  h.client.reset(SSL_new(client_ctx));
  h.server.reset(SSL_new(server_ctx));
  if (session != nullptr) SSL_set_session(h.client.get(), session);
  BIO* client_in = BIO_new(BIO_s_mem());
  BIO* client_out = BIO_new(BIO_s_mem());
  BIO* server_in = BIO_new(BIO_s_mem());
  BIO* server_out = BIO_new(BIO_s_mem());
  // Each SSL object takes ownership of its two BIOs, the one it reads first, then the one it
  // writes.
  SSL_set_bio(h.client.get(), client_in, client_out);
  SSL_set_bio(h.server.get(), server_in, server_out);
  SSL_set_connect_state(h.client.get());
  SSL_set_accept_state(h.server.get());
  SSL_set_msg_callback(h.server.get(), [](int write_p, int, int content_type, const void* buf, size_t len, SSL*,
                                          void* arg) {
    // An alert is two bytes, level then description: 02 28 stores 40, handshake_failure. A later
    // alert overwrites an earlier one.
    if (write_p == 1 && content_type == SSL3_RT_ALERT && len >= 2) {
      *static_cast<int*>(arg) = static_cast<const unsigned char*>(buf)[1];
    }
  });
  SSL_set_msg_callback_arg(h.server.get(), &h.server_alert);

  auto move = [](BIO* from, BIO* to, const std::function<void(std::vector<std::uint8_t>&)>* rewrite) {
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(BIO_ctrl_pending(from)));
    if (bytes.empty()) return;
    BIO_read(from, bytes.data(), static_cast<int>(bytes.size()));
    if (rewrite != nullptr && *rewrite) (*rewrite)(bytes);
    BIO_write(to, bytes.data(), static_cast<int>(bytes.size()));
  };
  bool first_flight = true;
  // A full TLS 1.3 handshake takes two rounds: ClientHello and the server's flight, then both
  // Finished. A HelloRetryRequest adds a third. The limit of 16 ends an exchange in which both
  // sides keep waiting.
  for (int round = 0; round < 16 && !(h.client_done && h.server_done); ++round) {
    if (!h.client_done) {
      int rc = SSL_do_handshake(h.client.get());
      // WANT_READ only means the client needs the server's next bytes; any other error ends the
      // loop with client_done still false.
      if (rc == 1) h.client_done = true;
      else if (SSL_get_error(h.client.get(), rc) != SSL_ERROR_WANT_READ) break;
    }
    move(client_out, server_in, first_flight ? &rewrite_first_flight : nullptr);
    first_flight = false;
    if (!h.server_done) {
      int rc = SSL_do_handshake(h.server.get());
      if (rc == 1) h.server_done = true;
      else if (SSL_get_error(h.server.get(), rc) != SSL_ERROR_WANT_READ) {
        // Hands over what the failing server wrote, such as its alert. The client is not run again
        // here, so a caller wanting its reaction must drive it.
        move(server_out, client_in, nullptr);
        break;
      }
    }
    move(server_out, client_in, nullptr);
  }
  return h;
}

}  // namespace morvi::tls::testing
