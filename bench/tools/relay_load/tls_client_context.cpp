#include "tls_client_context.hpp"

#include <openssl/ssl.h>

#include <cstdio>
#include <cstdlib>

#include "kem/x25519_mlkem768.hpp"

namespace relay_load {

namespace {

[[noreturn]] void refuse(const std::string& text) {
  std::fprintf(stderr, "relay-load: %s\n", text.c_str());
  std::exit(2);
}

}  // namespace

ssl_ctx_st* make_tls_client_context(const std::string& groups, const std::string& ca_file) {
  // The hybrid group's provider must be in OpenSSL before the context is made.
  if (auto installed = morvi::kem::install_x25519_mlkem768_provider(); !installed) {
    refuse("cannot install the X25519MLKEM768 provider: " + installed.error().message());
  }
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) refuse("cannot make a TLS client context");
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
  const std::string offered =
      groups.empty() ? std::string(morvi::kem::kX25519MlKem768Name) + ":X25519:P-256" : groups;
  if (SSL_CTX_set1_groups_list(ctx, offered.c_str()) != 1) refuse("OpenSSL refuses the groups " + offered);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  // Writes hand back each finished record, and a write repeated after WANT_WRITE may come
  // from a buffer that moved; reads fetch whatever the socket holds, up to 64 KiB at once.
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_CTX_set_read_ahead(ctx, 1);
  SSL_CTX_set_default_read_buffer_len(ctx, 64 * 1024);
  if (ca_file.empty()) {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  } else {
    if (SSL_CTX_load_verify_locations(ctx, ca_file.c_str(), nullptr) != 1) refuse("cannot read --ca " + ca_file);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  }
  return ctx;
}

}  // namespace relay_load
