#include "tls/tls_server_config.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/tls1.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <utility>

#include "base/openssl_error.hpp"
#include "base/openssl_ptr.hpp"
#include "kem/x25519_mlkem768.hpp"
#include "tls/key_share_preference.hpp"
#include "tls/server_groups.hpp"

namespace morvi::tls {

// One slot's SSL_CTX, and what its callbacks need: the configuration, and the resolver's
// certificate as read into the slot's library context (a key from another context would be
// exported into this one at every signature, and compared across contexts at every handshake).
struct TlsServerConfig::Slot {
  SSL_CTX* ctx = nullptr;
  std::size_t index = 0;
  OSSL_LIB_CTX* library = nullptr;  // null: the default context, whose objects are used as they are
  const TlsServerConfig* config = nullptr;
  std::mutex mutex;  // guards the two below; taken by this slot's handshakes, so uncontended
  std::shared_ptr<const CertifiedKey> source;
  std::shared_ptr<const CertifiedKey> copy;
};

struct TlsServerConfigAccess {
  static std::shared_ptr<TlsServerConfig> make(std::shared_ptr<const CertResolver> resolver,
                                               std::shared_ptr<TicketKeys> tickets, int count,
                                               std::shared_ptr<const LibraryContexts> contexts) {
    return std::shared_ptr<TlsServerConfig>(
        new TlsServerConfig(std::move(resolver), std::move(tickets), count, std::move(contexts)));
  }
  static void set_challenge(TlsServerConfig& main, std::shared_ptr<TlsServerConfig> challenge) {
    main.acme_challenge_ = std::move(challenge);
  }
  static TlsServerConfig* challenge(const TlsServerConfig& main) { return main.acme_challenge_.get(); }
  static const CertResolver& resolver(const TlsServerConfig& config) { return *config.resolver_; }
  static std::vector<std::unique_ptr<TlsServerConfig::Slot>>& slots(TlsServerConfig& config) { return config.slots_; }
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

using Slot = TlsServerConfig::Slot;

// A copy of `cert` whose objects belong to `library`; none when a part does not copy (the
// caller then uses the original, which works across contexts, only slower).
X509* copy_certificate(X509* cert, OSSL_LIB_CTX* library) {
  unsigned char* der = nullptr;
  const int length = i2d_X509(cert, &der);
  if (length <= 0) return nullptr;
  X509* copy = X509_new_ex(library, nullptr);
  const unsigned char* at = der;
  if (copy != nullptr && d2i_X509(&copy, &at, length) == nullptr) copy = nullptr;  // d2i freed it
  OPENSSL_free(der);
  return copy;
}

std::shared_ptr<const CertifiedKey> copy_into(const CertifiedKey& key, OSSL_LIB_CTX* library) {
  X509Ptr leaf(copy_certificate(key.leaf(), library));
  unsigned char* der = nullptr;
  const int length = i2d_PrivateKey(key.key(), &der);
  const unsigned char* at = der;
  PkeyPtr pkey(length > 0 ? d2i_AutoPrivateKey_ex(nullptr, &at, length, library, nullptr) : nullptr);
  if (der != nullptr) OPENSSL_clear_free(der, static_cast<std::size_t>(length));
  STACK_OF(X509)* chain = sk_X509_new_null();
  if (!leaf || !pkey || chain == nullptr) {
    sk_X509_free(chain);
    return nullptr;
  }
  for (int i = 0; i < sk_X509_num(key.intermediates()); ++i) {
    X509* copy = copy_certificate(sk_X509_value(key.intermediates(), i), library);
    if (copy == nullptr || sk_X509_push(chain, copy) <= 0) {
      X509_free(copy);
      sk_X509_pop_free(chain, X509_free);
      return nullptr;
    }
  }
  return std::make_shared<const CertifiedKey>(leaf.release(), chain, pkey.release());
}

// The resolver's certificate for a handshake of `slot`: copied into the slot's context once
// per certificate the resolver hands out.
std::shared_ptr<const CertifiedKey> certificate_for(Slot& slot, std::shared_ptr<const CertifiedKey> key) {
  if (slot.library == nullptr) return key;
  std::lock_guard lock(slot.mutex);
  if (slot.source != key) {
    slot.copy = copy_into(*key, slot.library);
    slot.source = key;
  }
  return slot.copy ? slot.copy : key;
}

// Hands each handshake the resolver's current certificate. Runs after the ClientHello was
// read (and after any switch to the ACME configuration, whose own resolver then answers).
int certificate_callback(SSL* ssl, void* arg) {
  Slot& slot = *static_cast<Slot*>(arg);
  std::shared_ptr<const CertifiedKey> key = TlsServerConfigAccess::resolver(*slot.config).resolve();
  if (!key) return 0;
  key = certificate_for(slot, std::move(key));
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
  const Slot& slot = *static_cast<const Slot*>(arg);
  TlsServerConfig* challenge = TlsServerConfigAccess::challenge(*slot.config);
  if (challenge == nullptr) return SSL_CLIENT_HELLO_SUCCESS;
  const unsigned char* body = nullptr;
  std::size_t length = 0;
  if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_application_layer_protocol_negotiation, &body, &length) != 1 ||
      !is_acme_validation_alpn(ByteView(body, length))) {
    return SSL_CLIENT_HELLO_SUCCESS;
  }
  // The challenge configuration's SSL_CTX of the same slot: the same library context.
  if (SSL_set_SSL_CTX(ssl, challenge->native_handle(slot.index)) == nullptr) {
    *alert = SSL_AD_INTERNAL_ERROR;
    return SSL_CLIENT_HELLO_ERROR;
  }
  // SSL_set_SSL_CTX leaves what SSL_new copied from the first context (the ticket count
  // among it): a validation handshake gets no ticket.
  SSL_set_num_tickets(ssl, 0);
  SSL_set_options(ssl, SSL_OP_NO_TICKET);
  return SSL_CLIENT_HELLO_SUCCESS;
}

// The settings both configurations share. The slot belongs to the configuration that owns
// its SSL_CTX.
Status configure_common(Slot& slot) {
  SSL_CTX* ctx = slot.ctx;
  MORVI_TRY(build_crypto_provider(ctx));
  SSL_CTX_set_client_hello_cb(ctx, client_hello_callback, &slot);
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1) {
    return fail(openssl_error("failed to configure TLS 1.3"));
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_cert_cb(ctx, certificate_callback, &slot);
  // 0-RTT refused: tickets advertise no early data, and none is ever read. A client resuming
  // with another server's ticket may still send some; the handshake skips it (RFC 8446
  // 4.2.10) up to this bound, where a bound of 0 would fail the handshake instead.
  SSL_CTX_set_max_early_data(ctx, 0);
  SSL_CTX_set_recv_max_early_data(ctx, kRejectedEarlyDataLimit);
  // No session-ID store: resumption only ever comes from a stateless ticket.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  // Renegotiation does not exist in TLS 1.3; compression is off by default in 3.0.
  SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION);
  return {};
}

// A configuration with an SSL_CTX per slot (one without contexts), each given the common
// settings and then `configure`.
template <class Configure>
Result<std::shared_ptr<TlsServerConfig>> build_config(std::shared_ptr<const CertResolver> resolver,
                                                      std::shared_ptr<TicketKeys> ticketer, int tickets,
                                                      std::shared_ptr<const LibraryContexts> contexts,
                                                      Configure configure) {
  // `configure` gets each slot's SSL_CTX and library context.
  const std::size_t count = contexts ? contexts->size() : 1;
  const LibraryContexts* libraries = contexts.get();
  // Made first so that every SSL_CTX made below is freed on a failure.
  auto config = TlsServerConfigAccess::make(std::move(resolver), std::move(ticketer), tickets, std::move(contexts));
  auto& slots = TlsServerConfigAccess::slots(*config);
  for (std::size_t i = 0; i < count; ++i) {
    auto slot = std::make_unique<Slot>();
    slot->index = i;
    slot->library = libraries != nullptr ? libraries->at(i) : nullptr;
    slot->config = config.get();
    slot->ctx = SSL_CTX_new_ex(slot->library, nullptr, TLS_server_method());
    if (slot->ctx == nullptr) return fail(openssl_error("failed to configure TLS 1.3"));
    slots.push_back(std::move(slot));
    MORVI_TRY(configure_common(*slots.back()));
    configure(slots.back()->ctx, slots.back()->library);
  }
  return config;
}

}  // namespace

TlsServerConfig::TlsServerConfig(std::shared_ptr<const CertResolver> resolver, std::shared_ptr<TicketKeys> tickets,
                                 int tickets_per_handshake, std::shared_ptr<const LibraryContexts> contexts)
    : resolver_(std::move(resolver)),
      tickets_(std::move(tickets)),
      contexts_(std::move(contexts)),
      tickets_per_handshake_(tickets_per_handshake) {}

TlsServerConfig::~TlsServerConfig() {
  // Before the contexts and the ticket producer, which the SSL_CTXs use.
  for (auto& slot : slots_) SSL_CTX_free(slot->ctx);
}

SSL_CTX* TlsServerConfig::native_handle(std::size_t slot) const {
  return slots_[std::min(slot, slots_.size() - 1)]->ctx;
}

std::vector<SSL_CTX*> TlsServerConfig::native_handles() const {
  std::vector<SSL_CTX*> out;
  for (const auto& slot : slots_) out.push_back(slot->ctx);
  return out;
}

Status build_crypto_provider(SSL_CTX* ctx) {
  if (SSL_CTX_set_ciphersuites(ctx, kCipherSuites) != 1) return fail(openssl_error("failed to configure TLS 1.3"));
  if (auto groups = set_server_groups(ctx); !groups) {
    return fail(std::move(groups).error().context("failed to configure TLS 1.3"));
  }
  return {};
}

Result<std::shared_ptr<TlsServerConfig>> build_tls_server_config(std::shared_ptr<const CertResolver> resolver,
                                                                 std::shared_ptr<TicketKeys> ticketer,
                                                                 std::shared_ptr<const LibraryContexts> contexts) {
  const int tickets = ticketer ? kTicketsPerHandshake : 0;
  TicketKeys* ticketer_ptr = ticketer.get();
  return build_config(std::move(resolver), std::move(ticketer), tickets, std::move(contexts),
                      [&](SSL_CTX* ctx, OSSL_LIB_CTX* library) {
    if (ticketer_ptr != nullptr) {
      ticketer_ptr->install(ctx, library);
    } else {
      SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
    }
    SSL_CTX_set_num_tickets(ctx, static_cast<std::size_t>(tickets));
  });
}

Result<std::shared_ptr<TlsServerConfig>> build_acme_challenge_config(std::shared_ptr<const CertResolver> resolver,
                                                                     std::shared_ptr<const LibraryContexts> contexts) {
  return build_config(std::move(resolver), nullptr, 0, std::move(contexts), [](SSL_CTX* ctx, OSSL_LIB_CTX*) {
    SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
    SSL_CTX_set_num_tickets(ctx, 0);
    SSL_CTX_set_alpn_select_cb(ctx, acme_alpn_select, nullptr);
    SSL_CTX_set_ex_data(ctx, acme_marker_index(), &acme_marker_value);
  });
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
