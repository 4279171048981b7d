#pragma once
// The TLS 1.3 server configuration every client handshake uses: TLS 1.3 only, the three
// AEAD suites, the groups X25519MLKEM768, X25519, P-256, P-384 (the server's order picks
// among the client's key shares: key_share_preference.hpp), no client authentication,
// no 0-RTT (early data sent anyway is skipped unread), no session-ID cache, stateless
// tickets from a rotating producer (2 per full handshake) or none. The certificate comes
// from a resolver at each handshake.
//
// OpenSSL types are only forward-declared; the SSL_CTXs are reached through native_handle().
//
// Given library contexts (library_contexts.hpp), a configuration has one SSL_CTX per slot,
// each made in its slot's context and set up alike, and a connection takes the SSL_CTX of
// the thread that accepts it; without, it has the one SSL_CTX of OpenSSL's default context.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "tls/certified_key.hpp"
#include "tls/library_contexts.hpp"
#include "tls/ticket_keys.hpp"

struct ssl_ctx_st;
struct ssl_st;

namespace morvi::tls {

// TLS 1.3 suites in the server's order of preference.
inline constexpr const char* kCipherSuites =
    "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256";
// Session tickets sent after each full handshake while tickets are on.
inline constexpr int kTicketsPerHandshake = 2;
// Early data a client may send before its 1-RTT handshake goes on (it resumes with a ticket
// that allowed 0-RTT, from another server on the same name): skipped unread, up to this many
// bytes (OpenSSL's own default, a record's worth).
inline constexpr std::uint32_t kRejectedEarlyDataLimit = 16384;
// The only ALPN protocol the ACME validation configuration speaks.
inline constexpr std::string_view kAcmeTlsAlpn = "acme-tls/1";

class TlsServerConfig {
 public:
  ~TlsServerConfig();
  TlsServerConfig(const TlsServerConfig&) = delete;
  TlsServerConfig& operator=(const TlsServerConfig&) = delete;

  // The SSL_CTX of slot 0, OpenSSL's default library context.
  ssl_ctx_st* native_handle() const { return native_handle(0); }
  // The SSL_CTX of `slot` (the last one for a slot beyond the configuration's).
  ssl_ctx_st* native_handle(std::size_t slot) const;
  // The SSL_CTX for a connection accepted on the calling thread: that of its library slot.
  ssl_ctx_st* native_handle_for_thread() const { return native_handle(thread_library_slot()); }
  // Every slot's SSL_CTX, slot 0 first, for settings made outside this file.
  std::vector<ssl_ctx_st*> native_handles() const;
  // The tickets each full handshake gets (0 without a ticket producer).
  int tickets_per_handshake() const { return tickets_per_handshake_; }

  // One slot's SSL_CTX with what its callbacks reach (defined with them).
  struct Slot;

 private:
  friend struct TlsServerConfigAccess;
  TlsServerConfig(std::shared_ptr<const CertResolver> resolver, std::shared_ptr<TicketKeys> tickets,
                  int tickets_per_handshake, std::shared_ptr<const LibraryContexts> contexts);

  std::shared_ptr<const CertResolver> resolver_;  // reached by the certificate callback
  std::shared_ptr<TicketKeys> tickets_;           // reached by the ticket callback
  std::shared_ptr<const LibraryContexts> contexts_;  // outlives the SSL_CTXs made in them
  std::vector<std::unique_ptr<Slot>> slots_;
  std::shared_ptr<TlsServerConfig> acme_challenge_;
  int tickets_per_handshake_;
};

// Applies the suites and groups above to `ctx`. Fails only when the hybrid group is
// unknown (install_x25519_mlkem768_provider was not run before the SSL_CTX was made).
Status build_crypto_provider(ssl_ctx_st* ctx);

// The main configuration, with an SSL_CTX per slot of `contexts` (one in the default context
// without). Needs install_x25519_mlkem768_provider() to have run. Fails with "failed to
// configure TLS 1.3" over OpenSSL's refusal.
Result<std::shared_ptr<TlsServerConfig>> build_tls_server_config(
    std::shared_ptr<const CertResolver> resolver, std::shared_ptr<TicketKeys> ticketer,
    std::shared_ptr<const LibraryContexts> contexts = nullptr);

// The ACME validation configuration: like the main one but with ALPN "acme-tls/1" as its
// only protocol and no tickets. Given the main configuration's contexts, a hello switched to
// it stays in its slot's context.
Result<std::shared_ptr<TlsServerConfig>> build_acme_challenge_config(
    std::shared_ptr<const CertResolver> resolver, std::shared_ptr<const LibraryContexts> contexts = nullptr);

// From now on, a ClientHello of `main` whose ALPN list is exactly "acme-tls/1" switches
// that connection to `challenge` (read from the ClientHello, before any certificate is
// chosen). `challenge` lives as long as `main`.
void route_acme_validation_hellos(TlsServerConfig& main, std::shared_ptr<TlsServerConfig> challenge);

// Whether a connection was switched to an ACME validation configuration.
bool is_acme_validation_connection(ssl_st* ssl);

// True when an ALPN extension body (RFC 7301: 2-byte list length, then 1-byte-length
// names) lists exactly one protocol and it is "acme-tls/1". Malformed bodies give false.
bool is_acme_validation_alpn(ByteView extension_body);

// The ConnectionBinding: 32 bytes of keying material exported with the label
// "EXPORTER-morvi-conn-auth-v1" and an empty context. Fails with tls_exporter_error.
Result<ByteArray<32>> export_connection_binding(ssl_st* ssl);

// "TLS exporter failed: {library text}".
Error tls_exporter_error(std::string_view library_error);

// The negotiated key-exchange group of an established connection ("X25519MLKEM768",
// "x25519", "secp256r1", ...), for the handshake's DEBUG line.
std::string negotiated_group_name(ssl_st* ssl);

}  // namespace morvi::tls
