// A client's first TLS flight against the server's TLS configuration as ACME mode builds
// it: the main configuration (TLS 1.3, the hybrid group first, session tickets) routing
// "acme-tls/1" hellos to the validation configuration, whose certificates are chosen by SNI.
// The bytes are the records the client sends; the server reads as far as they go. This
// reaches our ClientHello callback (the ALPN switch), the certificate callbacks, the ticket
// key callback (a pre_shared_key identity) and the hybrid group's share handling.
// Property: whatever the bytes, the server either waits for more of the client's flight or
// fails the handshake; it never completes one (no client can finish without the keys).
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "acme/acme_certs.hpp"
#include "acme/acme_resolver.hpp"
#include "base/openssl_ptr.hpp"
#include "fuzz/fuzz_check.hpp"
#include "kem/x25519_mlkem768.hpp"
#include "tls/ticket_keys.hpp"
#include "tls/tls_server_config.hpp"

namespace {

using namespace morvi::acme;
using namespace morvi::kem;
using namespace morvi::tls;

struct Server {
  std::shared_ptr<TlsServerConfig> main;
};

Server build_server() {
  if (!install_x25519_mlkem768_provider()) std::abort();
  auto resolver = std::make_shared<AcmeCertResolver>();
  resolver->deploy(make_validation_certificate("relay.acme.test", "served certificate"));
  resolver->set_validation("relay.acme.test", make_validation_certificate("relay.acme.test", "token.thumbprint"));
  auto tickets = TicketKeys::create();
  auto challenge = build_acme_challenge_config(resolver);
  if (!tickets || !challenge) std::abort();
  serve_acme_validation(**challenge, resolver);
  auto main = build_tls_server_config(resolver, *tickets);
  if (!main) std::abort();
  route_acme_validation_hellos(**main, *challenge);
  return Server{*main};
}

const Server& server() {
  static const Server instance = build_server();
  return instance;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  server();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  morvi::SslPtr ssl(SSL_new(server().main->native_handle()));
  FUZZ_CHECK(ssl != nullptr);
  BIO* in = BIO_new_mem_buf(data, static_cast<int>(size));
  BIO* out = BIO_new(BIO_s_mem());
  FUZZ_CHECK(in != nullptr && out != nullptr);
  // Like a socket with nothing more to read yet: the server answers and waits.
  BIO_set_mem_eof_return(in, -1);
  SSL_set_bio(ssl.get(), in, out);
  SSL_set_accept_state(ssl.get());

  const int rc = SSL_do_handshake(ssl.get());
  const int error = SSL_get_error(ssl.get(), rc);
  FUZZ_CHECK(rc != 1);
  // A close_notify from the client ends the handshake cleanly (ZERO_RETURN).
  FUZZ_CHECK(error == SSL_ERROR_WANT_READ || error == SSL_ERROR_SSL || error == SSL_ERROR_ZERO_RETURN);
  ERR_clear_error();
  return 0;
}
