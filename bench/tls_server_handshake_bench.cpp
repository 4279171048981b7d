// Server-side cost of one full TLS 1.3 handshake with the relay's own server configuration
// (static EC P-256 certificate, tickets on): a recorded ClientHello is fed to a fresh server
// connection, which answers with its whole flight (key exchange, certificate, signature,
// Finished). Compares the hybrid group X25519MLKEM768 with X25519 alone on one core, and
// times the per-handshake work of picking the key share by the server's order.
//
// BM_WholeHandshake: the server's CPU time (thread clock, "server_us") of whole handshakes,
// the client's Finished and the two tickets included, on 1 and 4 threads at once, with all
// threads in OpenSSL's default library context or each in a library context of its own.

#include <benchmark/benchmark.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <time.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "kem/x25519_mlkem768.hpp"
#include "tests/tls/cert_files.hpp"
#include "tests/tls/fixed_resolver.hpp"
#include "tests/tls/loopback_handshake.hpp"
#include "tls/key_share_choice.hpp"
#include "tls/library_contexts.hpp"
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
double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void move_bytes(BIO* from, BIO* to, std::vector<unsigned char>& scratch) {
  scratch.resize(static_cast<std::size_t>(BIO_ctrl_pending(from)));
  if (scratch.empty()) return;
  BIO_read(from, scratch.data(), static_cast<int>(scratch.size()));
  BIO_write(to, scratch.data(), static_cast<int>(scratch.size()));
}

// range(0): 1 for a library context per thread.
void BM_WholeHandshake(benchmark::State& state) {
  static const std::shared_ptr<TlsServerConfig> config = [] {
    (void)install_x25519_mlkem768_provider();
    auto contexts = LibraryContexts::create(8);
    (void)contexts->load_providers();
    return *build_tls_server_config(std::make_shared<testing::FixedResolver>(), *TicketKeys::create(), contexts);
  }();
  bind_thread_to_library_slot(state.range(0) == 1 ? static_cast<std::size_t>(state.thread_index()) + 1 : 0);
  auto client_ctx = testing::make_client_ctx("X25519");
  std::vector<unsigned char> scratch;
  double server_cpu = 0;
  for (auto _ : state) {
    double t0 = thread_cpu_seconds();
    SSL* server = SSL_new(config->native_handle_for_thread());
    BIO* server_in = BIO_new(BIO_s_mem());
    BIO* server_out = BIO_new(BIO_s_mem());
    BIO_set_mem_eof_return(server_in, -1);
    SSL_set_bio(server, server_in, server_out);
    SSL_set_accept_state(server);
    server_cpu += thread_cpu_seconds() - t0;
    SSL* client = SSL_new(client_ctx.get());
    BIO* client_in = BIO_new(BIO_s_mem());
    BIO* client_out = BIO_new(BIO_s_mem());
    BIO_set_mem_eof_return(client_in, -1);
    SSL_set_bio(client, client_in, client_out);
    SSL_set_connect_state(client);
    bool server_done = false;
    bool client_done = false;
    for (int round = 0; round < 8 && !(server_done && client_done); ++round) {
      if (!client_done && SSL_do_handshake(client) == 1) client_done = true;
      move_bytes(client_out, server_in, scratch);
      t0 = thread_cpu_seconds();
      if (!server_done && SSL_do_handshake(server) == 1) server_done = true;
      server_cpu += thread_cpu_seconds() - t0;
      move_bytes(server_out, client_in, scratch);
    }
    t0 = thread_cpu_seconds();
    SSL_free(server);
    server_cpu += thread_cpu_seconds() - t0;
    SSL_free(client);
    if (!server_done || !client_done) {
      state.SkipWithError("the handshake did not complete");
      break;
    }
  }
  state.counters["server_us"] = benchmark::Counter(server_cpu * 1e6, benchmark::Counter::kAvgIterations);
}

BENCHMARK(BM_WholeHandshake)->ArgName("own_context")->Arg(0)->Arg(1)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_ServerHandshake_X25519MLKEM768);
BENCHMARK(BM_ServerHandshake_X25519);
BENCHMARK(BM_KeyShareChoice_BrowserHello);
BENCHMARK(BM_NarrowConnectionGroupList);

}  // namespace
