// ML-KEM-768 in a process whose OpenSSL has no SHA-3: a configuration that loads only the base
// provider (encoders and decoders, no digests) makes every SHA-3 fetch fail, so each operation
// must report HashFailed instead of producing keys or secrets from hashes never computed.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "kem/ml_kem.hpp"
#include "tests/support/fresh_process.hpp"
#include "tests/support/temp_dir.hpp"

namespace morvi::kem {
namespace {

constexpr const char* kBaseProviderOnly =
    "openssl_conf = openssl_init\n"
    "\n"
    "[openssl_init]\n"
    "providers = provider_sect\n"
    "\n"
    "[provider_sect]\n"
    "base = base_sect\n"
    "\n"
    "[base_sect]\n"
    "activate = 1\n";

// In the child: OpenSSL is first used here, so it reads OPENSSL_CONF now.
void check_every_operation_fails() {
  if (EVP_MD* md = EVP_MD_fetch(nullptr, "SHA3-256", nullptr)) {
    EVP_MD_free(md);
    testing_support::exit_with_check(false, "SHA3-256 is still offered: the configuration was not applied");
  }
  std::string mismatches;
  const auto expect_hash_failed = [&](const char* operation, bool ok, MlKemError error) {
    if (ok) {
      mismatches += std::string(operation) + " succeeded\n";
    } else if (error != MlKemError::HashFailed) {
      mismatches += std::string(operation) + " failed with " + std::string(ml_kem_error_text(error)) + "\n";
    }
  };
  const auto keys = ml_kem768_keygen(MlKem768Seed{});
  expect_hash_failed("key generation", keys.ok(), keys.ok() ? MlKemError::HashFailed : keys.error());
  // All-zero coefficients are below 3329: the key passes the modulus check and reaches the hash.
  const auto sealed = ml_kem768_encapsulate(MlKem768EncapsulationKey{}, MlKem768Message{});
  expect_hash_failed("encapsulation", sealed.ok(), sealed.ok() ? MlKemError::HashFailed : sealed.error());
  const auto opened = ml_kem768_decapsulate(MlKem768DecapsulationKey{}, MlKem768Ciphertext{});
  expect_hash_failed("decapsulation", opened.ok(), opened.ok() ? MlKemError::HashFailed : opened.error());
  if (ml_kem768_decapsulation_key_valid(MlKem768DecapsulationKey{}.view())) {
    mismatches += "a decapsulation key was found valid without its hash\n";
  }
  if (ml_kem_error_text(MlKemError::HashFailed) != "ML-KEM-768 hashing failed (OpenSSL SHA-3)") {
    mismatches += "unexpected text: " + std::string(ml_kem_error_text(MlKemError::HashFailed)) + "\n";
  }
  testing_support::exit_with_check(mismatches.empty(), mismatches);
}

TEST(MlKem768WithoutSha3, EveryOperationReportsHashFailed) {
  const testing_support::TempDir dir("morvi-kem-conf-");
  const std::string conf = (dir.path() / "base-only.cnf").string();
  std::ofstream(conf) << kBaseProviderOnly;
  ::setenv("OPENSSL_CONF", conf.c_str(), 1);
  MORVI_EXPECT_IN_FRESH_PROCESS(check_every_operation_fails());
  ::unsetenv("OPENSSL_CONF");
}

}  // namespace
}  // namespace morvi::kem
