#include "tls/tls_server_config.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/tls1.h>

#include <cstring>
#include <utility>

#include "base/openssl_error.hpp"
#include "kem/x25519_mlkem768.hpp"
#include "tls/key_share_preference.hpp"
#include "tls/server_groups.hpp"

namespace morvi::tls {

struct TlsServerConfigAccess {
  static std::shared_ptr<TlsServerConfig> make(SSL_CTX* ctx, std::shared_ptr<const CertResolver> resolver,
                                               std::shared_ptr<TicketKeys> tickets, int count) {
    return std::shared_ptr<TlsServerConfig>(
        new TlsServerConfig(ctx, std::move(resolver), std::move(tickets), count));
  }
  static void set_challenge(TlsServerConfig& main, std::shared_ptr<TlsServerConfig> challenge) {
    main.acme_challenge_ = std::move(challenge);
  }
  static TlsServerConfig* challenge(const TlsServerConfig& main) { return main.acme_challenge_.get(); }
};

namespace {

constexpr const char kExporterLabel[] = "EXPORTER-morvi-conn-auth-v1";
static_assert(sizeof kExporterLabel - 1 == 27);

// SSL_CTX ex-data slot marking the ACME validation configuration.
int acme_marker_index() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}
int acme_marker_value = 1;

// Hands each handshake the resolver's current certificate. Runs after the ClientHello was
// read (and after any switch to the ACME configuration, whose own resolver then answers).
int certificate_callback(SSL* ssl, void* arg) {
  const auto* resolver = static_cast<const CertResolver*>(arg);
  std::shared_ptr<const CertifiedKey> key = resolver->resolve();
  if (!key) return 0;
  // OpenSSL takes its own references: a reload swapping the resolver's key later does not
  // touch this handshake.
  return SSL_use_cert_and_key(ssl, key->leaf(), key->key(), key->intermediates(), 1) == 1 ? 1 : 0;
}

int acme_alpn_select(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                     unsigned int inlen, void*) {
  static const unsigned char kOurs[] = "\x0a"
                                       "acme-tls/1";
  unsigned char* selected = nullptr;
  if (SSL_select_next_proto(&selected, outlen, kOurs, sizeof kOurs - 1, in, inlen) != OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  }
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}

// Every ClientHello: the server's group order picks the key share; then, when the
// configuration routes ACME validations, a validation hello switches to that configuration.
int client_hello_callback(SSL* ssl, int* alert, void* arg) {
  if (!apply_server_key_share_preference(ssl)) {
    *alert = SSL_AD_INTERNAL_ERROR;
    return SSL_CLIENT_HELLO_ERROR;
  }
  TlsServerConfig* challenge = TlsServerConfigAccess::challenge(*static_cast<const TlsServerConfig*>(arg));
  if (challenge == nullptr) return SSL_CLIENT_HELLO_SUCCESS;
  const unsigned char* body = nullptr;
  std::size_t length = 0;
  if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_application_layer_protocol_negotiation, &body, &length) != 1 ||
      !is_acme_validation_alpn(ByteView(body, length))) {
    return SSL_CLIENT_HELLO_SUCCESS;
  }
  if (SSL_set_SSL_CTX(ssl, challenge->native_handle()) == nullptr) {
    *alert = SSL_AD_INTERNAL_ERROR;
    return SSL_CLIENT_HELLO_ERROR;
  }
  // SSL_set_SSL_CTX leaves what SSL_new copied from the first context (the ticket count
  // among it): a validation handshake gets no ticket.
  SSL_set_num_tickets(ssl, 0);
  SSL_set_options(ssl, SSL_OP_NO_TICKET);
  return SSL_CLIENT_HELLO_SUCCESS;
}

// The settings both configurations share. Takes no reference on `resolver` or `config`
// (`config` owns `ctx`).
Status configure_common(SSL_CTX* ctx, const CertResolver* resolver, TlsServerConfig* config) {
  MORVI_TRY(build_crypto_provider(ctx));
  SSL_CTX_set_client_hello_cb(ctx, client_hello_callback, config);
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1) {
    return fail(openssl_error("failed to configure TLS 1.3"));
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_cert_cb(ctx, certificate_callback, const_cast<CertResolver*>(resolver));
  SSL_CTX_set_max_early_data(ctx, 0);
  SSL_CTX_set_recv_max_early_data(ctx, 0);
  // No session-ID store: resumption only ever comes from a stateless ticket.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  // Renegotiation does not exist in TLS 1.3; compression is off by default in 3.0.
  SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION);
  return {};
}

Result<SSL_CTX*> new_server_ctx() {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) return fail(openssl_error("failed to configure TLS 1.3"));
  return ctx;
}

}  // namespace

TlsServerConfig::TlsServerConfig(SSL_CTX* ctx, std::shared_ptr<const CertResolver> resolver,
                                 std::shared_ptr<TicketKeys> tickets, int tickets_per_handshake)
    : ctx_(ctx),
      resolver_(std::move(resolver)),
      tickets_(std::move(tickets)),
      tickets_per_handshake_(tickets_per_handshake) {}

TlsServerConfig::~TlsServerConfig() { SSL_CTX_free(ctx_); }

Status build_crypto_provider(SSL_CTX* ctx) {
  if (SSL_CTX_set_ciphersuites(ctx, kCipherSuites) != 1) return fail(openssl_error("failed to configure TLS 1.3"));
  if (auto groups = set_server_groups(ctx); !groups) {
    return fail(std::move(groups).error().context("failed to configure TLS 1.3"));
  }
  return {};
}

Result<std::shared_ptr<TlsServerConfig>> build_tls_server_config(std::shared_ptr<const CertResolver> resolver,
                                                                 std::shared_ptr<TicketKeys> ticketer) {
  auto made = new_server_ctx();
  if (!made) return fail(std::move(made).error());
  SSL_CTX* ctx = *made;
  const int tickets = ticketer ? kTicketsPerHandshake : 0;
  const CertResolver* resolver_ptr = resolver.get();
  TicketKeys* ticketer_ptr = ticketer.get();
  // Made first so the SSL_CTX is freed on every failure below.
  auto config = TlsServerConfigAccess::make(ctx, std::move(resolver), std::move(ticketer), tickets);
  MORVI_TRY(configure_common(ctx, resolver_ptr, config.get()));
  if (ticketer_ptr != nullptr) {
    ticketer_ptr->install(ctx);
  } else {
    SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
  }
  SSL_CTX_set_num_tickets(ctx, static_cast<std::size_t>(tickets));
  return config;
}

Result<std::shared_ptr<TlsServerConfig>> build_acme_challenge_config(std::shared_ptr<const CertResolver> resolver) {
  auto made = new_server_ctx();
  if (!made) return fail(std::move(made).error());
  SSL_CTX* ctx = *made;
  const CertResolver* resolver_ptr = resolver.get();
  auto config = TlsServerConfigAccess::make(ctx, std::move(resolver), nullptr, 0);
  MORVI_TRY(configure_common(ctx, resolver_ptr, config.get()));
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
  SSL_CTX_set_num_tickets(ctx, 0);
  SSL_CTX_set_alpn_select_cb(ctx, acme_alpn_select, nullptr);
  SSL_CTX_set_ex_data(ctx, acme_marker_index(), &acme_marker_value);
  return config;
}

void route_acme_validation_hellos(TlsServerConfig& main, std::shared_ptr<TlsServerConfig> challenge) {
  TlsServerConfigAccess::set_challenge(main, std::move(challenge));
}

bool is_acme_validation_connection(SSL* ssl) {
  return SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), acme_marker_index()) != nullptr;
}

bool is_acme_validation_alpn(ByteView body) {
  if (body.size() < 2) return false;
  const std::size_t list_length = (std::size_t{body[0]} << 8) | body[1];
  if (list_length != body.size() - 2 || list_length == 0) return false;
  const std::size_t name_length = body[2];
  if (name_length + 1 != list_length) return false;  // exactly one protocol
  return name_length == kAcmeTlsAlpn.size() &&
         std::memcmp(body.data() + 3, kAcmeTlsAlpn.data(), kAcmeTlsAlpn.size()) == 0;
}

Result<ByteArray<32>> export_connection_binding(SSL* ssl) {
  ByteArray<32> binding{};
  if (SSL_export_keying_material(ssl, binding.data(), binding.size(), kExporterLabel, sizeof kExporterLabel - 1,
                                 nullptr, 0, 0) != 1) {
    std::string text = take_openssl_error_text();
    return fail(tls_exporter_error(text.empty() ? "no established TLS session" : text));
  }
  return binding;
}

Error tls_exporter_error(std::string_view library_error) {
  return Error("TLS exporter failed: " + std::string(library_error));
}

std::string negotiated_group_name(SSL* ssl) {
  const int raw = SSL_get_negotiated_group(ssl);
  // Provider groups carry a flag bit above the 16-bit code point.
  if ((raw & 0xFFFF) == kem::kX25519MlKem768GroupId) return kem::kX25519MlKem768Name;
  const char* name = SSL_group_to_name(ssl, raw);
  return name != nullptr ? name : "unknown";
}

}  // namespace morvi::tls
