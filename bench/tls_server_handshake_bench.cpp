// Server-side cost of one full TLS 1.3 handshake with the relay's own server configuration
// (static EC P-256 certificate, tickets on): a recorded ClientHello is fed to a fresh server
// connection, which answers with its whole flight (key exchange, certificate, signature,
// Finished). Compares the hybrid group X25519MLKEM768 with X25519 alone on one core, and
// times the per-handshake work of picking the key share by the server's order.

#include <benchmark/benchmark.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "kem/x25519_mlkem768.hpp"
#include "tests/tls/cert_files.hpp"
#include "tests/tls/fixed_resolver.hpp"
#include "tests/tls/loopback_handshake.hpp"
#include "tls/key_share_choice.hpp"
#include "tls/server_groups.hpp"
#include "tls/tls_server_config.hpp"

namespace {

using namespace morvi::kem;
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

// What the server's group order adds to each handshake: reading a browser's key_share
// (GREASE, hybrid, X25519) against its supported_groups, then narrowing a connection's
// group list, as the ClientHello callback does.
void BM_KeyShareChoice_BrowserHello(benchmark::State& state) {
  auto entry = [](std::vector<std::uint8_t>& out, std::uint16_t group, std::size_t size) {
    out.insert(out.end(), {static_cast<std::uint8_t>(group >> 8), static_cast<std::uint8_t>(group),
                           static_cast<std::uint8_t>(size >> 8), static_cast<std::uint8_t>(size)});
    out.resize(out.size() + size, 0x5a);
  };
  std::vector<std::uint8_t> key_share(2);
  entry(key_share, 0x3a3a, 1);
  entry(key_share, kX25519MlKem768GroupId, kX25519MlKem768ClientShareSize);
  entry(key_share, 0x001d, 32);
  key_share[0] = static_cast<std::uint8_t>((key_share.size() - 2) >> 8);
  key_share[1] = static_cast<std::uint8_t>(key_share.size() - 2);
  const std::vector<std::uint8_t> groups{0x00, 0x0a, 0x3a, 0x3a, 0x11, 0xec, 0x00, 0x1d, 0x00, 0x17, 0x00, 0x18};
  for (auto _ : state) {
    benchmark::DoNotOptimize(choose_key_share_group(key_share, groups, kServerGroupIds));
  }
}

void BM_NarrowConnectionGroupList(benchmark::State& state) {
  if (!install_x25519_mlkem768_provider()) {
    state.SkipWithError("provider");
    return;
  }
  auto config = build_tls_server_config(std::make_shared<testing::FixedResolver>(), nullptr);
  SSL* ssl = SSL_new((*config)->native_handle());
  for (auto _ : state) {
    benchmark::DoNotOptimize(SSL_set1_groups_list(ssl, "X25519MLKEM768:X25519"));
  }
  SSL_free(ssl);
}

void BM_ServerHandshake_X25519MLKEM768(benchmark::State& state) { server_flight(state, "X25519MLKEM768"); }
void BM_ServerHandshake_X25519(benchmark::State& state) { server_flight(state, "X25519"); }
BENCHMARK(BM_ServerHandshake_X25519MLKEM768);
BENCHMARK(BM_ServerHandshake_X25519);
BENCHMARK(BM_KeyShareChoice_BrowserHello);
BENCHMARK(BM_NarrowConnectionGroupList);

}  // namespace
