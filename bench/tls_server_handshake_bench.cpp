// Server-side cost of one full TLS 1.3 handshake with the relay's own server configuration
// (static EC P-256 certificate, tickets on): a recorded ClientHello is fed to a fresh server
// connection, which answers with its whole flight (key exchange, certificate, signature,
// Finished). Compares the hybrid group X25519MLKEM768 with X25519 alone on one core.

#include <benchmark/benchmark.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <memory>
#include <vector>

#include "tests/tls/cert_files.hpp"
#include "tests/tls/fixed_resolver.hpp"
#include "tests/tls/loopback_handshake.hpp"
#include "tls/tls_server_config.hpp"
#include "tls/x25519_mlkem768.hpp"

namespace {

using namespace morvi::tls;

std::vector<unsigned char> record_client_hello(const char* groups) {
  auto client_ctx = testing::make_client_ctx(groups);
  SSL* client = SSL_new(client_ctx.get());
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  SSL_set_bio(client, in, out);
  SSL_set_connect_state(client);
  SSL_do_handshake(client);
  std::vector<unsigned char> hello(static_cast<std::size_t>(BIO_ctrl_pending(out)));
  BIO_read(out, hello.data(), static_cast<int>(hello.size()));
  SSL_free(client);
  return hello;
}

// A fresh server connection whose input is the recorded hello; `out` receives its answer.
SSL* new_server_fed(const std::shared_ptr<TlsServerConfig>& config, const std::vector<unsigned char>& hello, BIO*& out) {
  SSL* server = SSL_new(config->native_handle());
  BIO* in = BIO_new_mem_buf(hello.data(), static_cast<int>(hello.size()));
  BIO_set_mem_eof_return(in, -1);  // "more to come", as on a socket
  out = BIO_new(BIO_s_mem());
  SSL_set_bio(server, in, out);
  SSL_set_accept_state(server);
  return server;
}

void server_flight(benchmark::State& state, const char* groups) {
  if (!install_x25519_mlkem768_provider()) {
    state.SkipWithError("provider");
    return;
  }
  auto config = build_tls_server_config(std::make_shared<testing::FixedResolver>(), *TicketKeys::create());
  const std::vector<unsigned char> hello = record_client_hello(groups);
  {
    // The recorded hello must lead to a whole server flight, not an alert.
    BIO* out = nullptr;
    SSL* server = new_server_fed(*config, hello, out);
    const int rc = SSL_do_handshake(server);
    const bool flight = rc != 1 && SSL_get_error(server, rc) == SSL_ERROR_WANT_READ && BIO_ctrl_pending(out) > 300;
    SSL_free(server);
    if (!flight) {
      state.SkipWithError("the server did not answer with its flight");
      return;
    }
  }
  for (auto _ : state) {
    BIO* out = nullptr;
    SSL* server = new_server_fed(*config, hello, out);
    SSL_do_handshake(server);
    benchmark::DoNotOptimize(BIO_ctrl_pending(out));
    SSL_free(server);
  }
  state.counters["handshakes/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_ServerHandshake_X25519MLKEM768(benchmark::State& state) { server_flight(state, "X25519MLKEM768"); }
void BM_ServerHandshake_X25519(benchmark::State& state) { server_flight(state, "X25519"); }
BENCHMARK(BM_ServerHandshake_X25519MLKEM768);
BENCHMARK(BM_ServerHandshake_X25519);

}  // namespace
