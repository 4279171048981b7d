// ML-KEM-768 cross-checked against the independent npm package @noble/post-quantum (pinned in
// tests/oracles/package-lock.json; scripts/install-test-oracles installs it): first noble
// must agree with the ACVP file, then both implementations must agree on pseudo-random seeds
// and messages, including the implicit-rejection secret of a tampered ciphertext.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/hex.hpp"
#include "kem/ml_kem.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_paths.hpp"

namespace morvi::kem {
namespace {

const std::string kOracleDir = std::string(MORVI_SOURCE_DIR) + "/tests/oracles";
constexpr int kCases = 24;

// Runs the oracle script with `args`, standard input from `input_path` (if any).
std::string run_oracle(const std::string& args, const std::string& input_path = "") {
  std::string command = "cd '" + kOracleDir + "' && node ml_kem_noble.mjs " + args;
  if (!input_path.empty()) command += " < '" + input_path + "'";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return {};
  std::string out;
  char buffer[4096];
  std::size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  pclose(pipe);
  return out;
}

class MlKem768Noble : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(std::filesystem::exists(kOracleDir + "/node_modules/@noble/post-quantum"))
        << "the npm oracle is missing: run scripts/install-test-oracles";
  }
};

TEST_F(MlKem768Noble, OracleAgreesWithAcvp) {
  std::string out = run_oracle("acvp '" + std::string(MORVI_TEST_DATA) + "/ml-kem-768-acvp.json'");
  EXPECT_EQ(out, "acvp ok 9\n");
}

TEST_F(MlKem768Noble, KeygenEncapsDecapsAgreeOnRandomInputs) {
  std::mt19937_64 rng(0x6d6c6b656d373638ULL);  // fixed: a failure names a reproducible case
  std::vector<std::pair<ByteArray<64>, ByteArray<32>>> inputs(kCases);
  std::string cases;
  for (auto& [seed, m] : inputs) {
    for (auto& b : seed) b = static_cast<std::uint8_t>(rng());
    for (auto& b : m) b = static_cast<std::uint8_t>(rng());
    cases += to_hex(seed) + ' ' + to_hex(m) + '\n';
  }
  const testing_support::TempDir files("morvi-ml-kem-");
  std::istringstream lines(run_oracle("cases", files.write("cases.txt", cases).string()));

  int compared = 0;
  for (const auto& [seed_bytes, m_bytes] : inputs) {
    SCOPED_TRACE("seed " + to_hex(seed_bytes) + " m " + to_hex(m_bytes));
    std::string ek, dk, ct, ss, rejected;
    ASSERT_TRUE(lines >> ek >> dk >> ct >> ss >> rejected) << "the oracle gave no answer";
    auto pair = ml_kem768_keygen(MlKem768Seed(seed_bytes));
    ASSERT_TRUE(pair.ok());
    EXPECT_EQ(to_hex(pair->ek), ek);
    EXPECT_EQ(to_hex(pair->dk.view()), dk);
    auto enc = ml_kem768_encapsulate(pair->ek, MlKem768Message(m_bytes));
    ASSERT_TRUE(enc.ok());
    EXPECT_EQ(to_hex(enc->ct), ct);
    EXPECT_EQ(to_hex(enc->ss.view()), ss);
    auto tampered = enc->ct;
    tampered[0] ^= 1;
    auto dec = ml_kem768_decapsulate(pair->dk, tampered);
    ASSERT_TRUE(dec.ok());
    EXPECT_EQ(to_hex(dec->view()), rejected);
    ++compared;
  }
  EXPECT_EQ(compared, kCases);
}

}  // namespace
}  // namespace morvi::kem
