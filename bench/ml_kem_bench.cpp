// ML-KEM-768 operations, the SHA-3 work of one encapsulation alone, and a full in-memory TLS 1.3 handshake (client and server in one
// thread, no certificate verification, no tickets) with the hybrid group versus X25519 alone.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <cstdio>

#include "kem/ml_kem.hpp"
#include "kem/sample_ntt.hpp"
#include "kem/sha3.hpp"
#include "kem/x25519_mlkem768.hpp"
#include "tests/tls/loopback_handshake.hpp"

namespace {

using namespace morvi::kem;
using namespace morvi::tls;
using morvi::ByteArray;
using morvi::ByteView;

MlKem768Seed bench_seed() {
  MlKem768Seed seed;
  for (std::size_t i = 0; i < seed.size(); ++i) seed.data()[i] = static_cast<std::uint8_t>(i * 13 + 1);
  return seed;
}

void BM_MlKem768Keygen(benchmark::State& state) {
  auto seed = bench_seed();
  for (auto _ : state) {
    auto pair = ml_kem768_keygen(seed);
    benchmark::DoNotOptimize(pair->ek.data());
  }
}
BENCHMARK(BM_MlKem768Keygen);

void BM_MlKem768Encaps(benchmark::State& state) {
  auto pair = ml_kem768_keygen(bench_seed()).value();
  MlKem768Message m;
  m.bytes().fill(9);
  for (auto _ : state) {
    auto enc = ml_kem768_encapsulate(pair.ek, m);
    benchmark::DoNotOptimize(enc.ok());
  }
}
BENCHMARK(BM_MlKem768Encaps);

void BM_MlKem768Decaps(benchmark::State& state) {
  auto pair = ml_kem768_keygen(bench_seed()).value();
  MlKem768Message m;
  m.bytes().fill(9);
  auto enc = ml_kem768_encapsulate(pair.ek, m);
  for (auto _ : state) {
    auto dec = ml_kem768_decapsulate(pair.dk, enc->ct);
    benchmark::DoNotOptimize(dec.ok());
  }
}
BENCHMARK(BM_MlKem768Decaps);

// The hashing of one encapsulation: H(ek), G(m || H(ek)), seven PRF outputs and the nine
// rejection-sampled polynomials of the matrix (sampling included).
void BM_MlKem768EncapsHashing(benchmark::State& state) {
  auto pair = ml_kem768_keygen(bench_seed()).value();
  const std::span<const std::uint8_t, 32> rho(pair.ek.data() + 1152, 32);
  ByteArray<32> m, h, r;
  m.fill(9);
  ByteArray<64> g;
  ByteArray<128> prf;
  NttPolynomial a;
  for (auto _ : state) {
    Sha3Context sha3;
    sha3.sha3_256({pair.ek}, h);
    sha3.sha3_512({m, h}, g);
    std::copy_n(g.begin() + 32, 32, r.begin());
    for (std::uint8_t nonce = 0; nonce < 7; ++nonce) sha3.shake256({r, ByteView(&nonce, 1)}, prf);
    for (std::uint8_t i = 0; i < 3; ++i) {
      for (std::uint8_t j = 0; j < 3; ++j) sample_ntt(sha3, rho, i, j, a);
    }
    benchmark::DoNotOptimize(a.data());
    benchmark::DoNotOptimize(prf.data());
  }
}
BENCHMARK(BM_MlKem768EncapsHashing);

void install_or_die() {
  auto installed = install_x25519_mlkem768_provider();
  if (!installed.ok()) {
    std::fprintf(stderr, "%s\n", installed.error().message().c_str());
    std::abort();
  }
}

// Both sides' work: the client's key generation and decapsulation, the server's checks and
// encapsulation, plus the certificate signature and transcript hashing common to both runs.
void handshake_bench(benchmark::State& state, const char* groups) {
  install_or_die();
  auto server = morvi::tls::testing::make_server_ctx(groups);
  auto client = morvi::tls::testing::make_client_ctx(groups);
  if (!server || !client) {
    state.SkipWithError("cannot set the group list");
    return;
  }
  for (auto _ : state) {
    auto h = morvi::tls::testing::run_handshake(client.get(), server.get());
    if (!h.client_done || !h.server_done) {
      state.SkipWithError("handshake failed");
      return;
    }
  }
}

void BM_TlsHandshakeX25519MlKem768(benchmark::State& state) { handshake_bench(state, kX25519MlKem768Name); }
BENCHMARK(BM_TlsHandshakeX25519MlKem768)->Unit(benchmark::kMicrosecond);

void BM_TlsHandshakeX25519(benchmark::State& state) { handshake_bench(state, "X25519"); }
BENCHMARK(BM_TlsHandshakeX25519)->Unit(benchmark::kMicrosecond);

}  // namespace
