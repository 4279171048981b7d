// Cost of the key checks that run on every published key bundle and connection proof.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include "core/key_bundle.hpp"
#include "core/origin.hpp"
#include "core/public_keys.hpp"
#include "core/relay_pin.hpp"

namespace {

using namespace morvi;
using namespace morvi::core;

// Times the checks made on a published bundle and its connection proof. The constructor plays the
// client once: it makes keys, signs the bundle, then signs a proof over a challenge and binding
// left at zero. The benchmarks share that one instance through a function-local static and touch
// it before their loops start, so key generation and signing stay out of the measured time. The
// origin benchmark needs no keys and works on a literal.
struct SignedBundle {
  KeyBundleBytes bundle;
  ByteArray<32> challenge{};
  ByteArray<32> binding{};
  ByteArray<64> proof{};

  SignedBundle() {
    // sodium_init returns 1 when the library is already set up, so only a negative result counts
    // as failure.
    if (sodium_init() < 0) std::abort();
    ByteArray<64> secret{};
    crypto_sign_keypair(bundle.identity_key.data(), secret.data());
    ByteArray<32> agreement_secret{};
    randombytes_buf(agreement_secret.data(), agreement_secret.size());
    crypto_scalarmult_base(bundle.identity_agreement_key.data(), agreement_secret.data());
    bundle.kem_pk.assign(kMlKemPublicKeyBytes, 0x00);
    // The signed message is built from the bundle, so both public keys and the KEM key must be
    // filled in before this.
    const Bytes message = key_bundle_message(bundle);
    crypto_sign_detached(bundle.bundle_signature.data(), nullptr, message.data(), message.size(), secret.data());
    // This takes the bundle with its signature already in place; keep it after the signing above.
    const auto proof_message = conn_auth_message(challenge, binding, bundle);
    crypto_sign_detached(proof.data(), nullptr, proof_message.data(), proof_message.size(), secret.data());
  }
};

const SignedBundle& fixture() {
  static const SignedBundle f;
  return f;
}

void BM_ParseEd25519PublicKey(benchmark::State& state) {
  const auto& key = fixture().bundle.identity_key;
  for (auto _ : state) benchmark::DoNotOptimize(parse_ed25519_public_key(key));
}
BENCHMARK(BM_ParseEd25519PublicKey);

void BM_VerifyKeyBundle(benchmark::State& state) {
  const auto& f = fixture();
  // Verify once outside the timing, so a rejected bundle reports an error instead of the speed of
  // an early exit.
  if (!verify_key_bundle(f.bundle)) state.SkipWithError("bundle does not verify");
  for (auto _ : state) benchmark::DoNotOptimize(verify_key_bundle(f.bundle).ok());
}
BENCHMARK(BM_VerifyKeyBundle);

void BM_VerifyConnAuth(benchmark::State& state) {
  const auto& f = fixture();
  for (auto _ : state) {
    benchmark::DoNotOptimize(verify_conn_auth_signature(f.challenge, f.binding, f.bundle, f.proof).ok());
  }
}
BENCHMARK(BM_VerifyConnAuth);

void BM_CanonicalOrigin(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(canonical_origin("wss://[2001:db8:0:0:0:0:0:1]:8443/ws/path"));
}
BENCHMARK(BM_CanonicalOrigin);

void BM_ParseRelayPin(benchmark::State& state) {
  const std::string pin = relay_pin_for_key(fixture().bundle.identity_key);
  for (auto _ : state) benchmark::DoNotOptimize(parse_relay_pin(pin).ok());
}
BENCHMARK(BM_ParseRelayPin);

}  // namespace
