// ML-KEM-768 against every NIST ACVP case in tests/data/ml-kem-768-acvp.json (final FIPS 203):
// key generation, encapsulation, decapsulation with implicit rejection, and the key checks.
#include "kem/ml_kem.hpp"

#include <boost/json/src.hpp>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "base/hex.hpp"
#include "tests/support/test_paths.hpp"

namespace morvi::kem {
namespace {

namespace bjson = boost::json;

// The file is read and parsed on the first call only. Later calls return the same static document,
// so references into it stay valid across tests. If the file can't be opened, the text is empty
// and the parse throws, which fails the calling test instead of giving it an empty case list.
const bjson::object& acvp() {
  static const bjson::value doc = [] {
    std::ifstream in(std::string(MORVI_TEST_DATA) + "/ml-kem-768-acvp.json");
    std::stringstream text;
    text << in.rdbuf();
    return bjson::parse(text.str());
  }();
  return doc.as_object();
}

// Strings come back without quotes, because serialize would add them and break comparisons with
// to_hex output. Other kinds are serialized, so a numeric tcId of 26 becomes "26". A missing name
// throws.
std::string field(const bjson::value& test, const char* name) {
  const auto& v = test.as_object().at(name);
  return v.is_string() ? std::string(v.as_string()) : bjson::serialize(v);
}

// ADD_FAILURE is used because the fatal ASSERT macros can't appear in a function that returns a
// value. After bad hex or a wrong length, the test is marked failed and carries on with N zero
// bytes.
template <std::size_t N>
ByteArray<N> fixed(const bjson::value& test, const char* name) {
  auto bytes = from_hex_fixed<N>(field(test, name));
  if (!bytes) ADD_FAILURE() << "field " << name << " is not " << N << " hex bytes";
  return bytes.value_or(ByteArray<N>{});
}

// Accepts the verdict as a JSON boolean or as text. A string other than "True" or "true" counts as
// a failed case, and a value of another kind throws.
bool passed(const bjson::value& test) {
  const auto& v = test.as_object().at("testPassed");
  return v.is_bool() ? v.as_bool() : v.as_string() == "True" || v.as_string() == "true";
}

template <std::size_t N>
SecretBytes<N> secret(const ByteArray<N>& bytes) {
  return SecretBytes<N>(bytes);
}

// Returns a new array on each call, so a test can alter its key without affecting the shared
// document.
MlKem768EncapsulationKey first_valid_ek() { return fixed<1184>(acvp().at("encaps").as_array().at(0), "ek"); }

TEST(MlKem768Acvp, KeyGeneration) {
  const auto& cases = acvp().at("keygen").as_array();
  ASSERT_FALSE(cases.empty());
  for (const auto& test : cases) {
    SCOPED_TRACE("tcId " + field(test, "tcId"));
    ByteArray<64> seed{};
    auto d = fixed<32>(test, "d");
    auto z = fixed<32>(test, "z");
    // The 64-byte seed is d in bytes 0 to 31, then z in bytes 32 to 63. Swapping them would give a
    // different key pair.
    std::copy(d.begin(), d.end(), seed.begin());
    std::copy(z.begin(), z.end(), seed.begin() + 32);
    auto pair = ml_kem768_keygen(secret(seed));
    ASSERT_TRUE(pair.ok());
    EXPECT_EQ(to_hex(pair->ek), field(test, "ek"));
    EXPECT_EQ(to_hex(pair->dk.view()), field(test, "dk"));
  }
}

TEST(MlKem768Acvp, Encapsulation) {
  const auto& cases = acvp().at("encaps").as_array();
  ASSERT_FALSE(cases.empty());
  for (const auto& test : cases) {
    SCOPED_TRACE("tcId " + field(test, "tcId"));
    // Passing the file's m fixes the randomness, which is what makes the ciphertext and secret
    // comparable with recorded values.
    auto result = ml_kem768_encapsulate(fixed<1184>(test, "ek"), secret(fixed<32>(test, "m")));
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(to_hex(result->ct), field(test, "c"));
    EXPECT_EQ(to_hex(result->ss.view()), field(test, "k"));
  }
}

// Includes the cases whose ciphertext was altered: they must yield J(z || c), not an error.
TEST(MlKem768Acvp, DecapsulationIncludingImplicitRejection) {
  const auto& cases = acvp().at("decaps").as_array();
  ASSERT_FALSE(cases.empty());
  for (const auto& test : cases) {
    SCOPED_TRACE("tcId " + field(test, "tcId"));
    auto result = ml_kem768_decapsulate(secret(fixed<2400>(test, "dk")), fixed<1088>(test, "c"));
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(to_hex(result->view()), field(test, "k"));
  }
}

TEST(MlKem768Acvp, EncapsulationKeyCheck) {
  for (const auto& test : acvp().at("encaps_key_check").as_array()) {
    SCOPED_TRACE("tcId " + field(test, "tcId"));
    // Decoded at whatever length the case has, since fixed would report a wrong-length key as a
    // test failure before the check saw it.
    auto ek = from_hex(field(test, "ek"));
    ASSERT_TRUE(ek.has_value());
    EXPECT_EQ(ml_kem768_encapsulation_key_valid(*ek), passed(test));
  }
}

TEST(MlKem768Acvp, DecapsulationKeyCheck) {
  for (const auto& test : acvp().at("decaps_key_check").as_array()) {
    SCOPED_TRACE("tcId " + field(test, "tcId"));
    auto dk = from_hex(field(test, "dk"));
    ASSERT_TRUE(dk.has_value());
    EXPECT_EQ(ml_kem768_decapsulation_key_valid(*dk), passed(test));
    // Only a key of exactly the full size fits the fixed-size type, so this condition also keeps
    // the copy below within bounds. Such a key must be refused by decapsulation as well as by the
    // check.
    if (!passed(test) && dk->size() == kMlKem768DecapsulationKeySize) {
      MlKem768DecapsulationKey key;
      std::copy(dk->begin(), dk->end(), key.data());
      auto result = ml_kem768_decapsulate(key, MlKem768Ciphertext{});
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error(), MlKemError::InvalidDecapsulationKey);
    }
  }
}

// Hand-made modulus-check cases (the ACVP failures only test the length): a 12-bit value of
// 3329 or more anywhere in the key is refused by the check and by encapsulation; 3328 is the
// largest value allowed.
struct CoefficientCase {
  const char* name;
  std::size_t index;       // coefficient position, 0..767
  // Written as a raw 12-bit number, so it must stay below 4096.
  std::uint16_t value;
  bool valid;
};

// Two 12-bit coefficients share three bytes, low bits first. For index 767 and value 3329 (0xD01),
// byte is 1149: the high nibble of ek[1150] becomes 1 and ek[1151] becomes 0xD0. An index above
// 767 would write past the coefficients.
void set_coefficient(MlKem768EncapsulationKey& ek, std::size_t index, std::uint16_t value) {
  std::size_t byte = (index / 2) * 3;
  if (index % 2 == 0) {
    ek[byte] = static_cast<std::uint8_t>(value & 0xFF);
    // The middle byte holds four bits of each neighbour, so the mask keeps the odd coefficient's
    // nibble unchanged.
    ek[byte + 1] = static_cast<std::uint8_t>((ek[byte + 1] & 0xF0) | (value >> 8));
  } else {
    ek[byte + 1] = static_cast<std::uint8_t>((ek[byte + 1] & 0x0F) | ((value & 0x0F) << 4));
    ek[byte + 2] = static_cast<std::uint8_t>(value >> 4);
  }
}

class MlKem768ModulusCheck : public ::testing::TestWithParam<CoefficientCase> {};

TEST_P(MlKem768ModulusCheck, RefusesUnreducedCoefficients) {
  const auto& c = GetParam();
  auto ek = first_valid_ek();
  set_coefficient(ek, c.index, c.value);
  EXPECT_EQ(ml_kem768_encapsulation_key_valid(ek), c.valid);
  ByteArray<32> m{};
  m.fill(0x42);
  auto result = ml_kem768_encapsulate(ek, secret(m));
  // Fatal on a mismatch, so error() below is read only from a result that did fail.
  ASSERT_EQ(result.ok(), c.valid);
  if (!c.valid) {
    EXPECT_EQ(result.error(), MlKemError::InvalidEncapsulationKey);
  }
}

// Positions 0 and 1 exercise both packing branches, and 767 shows that the check reaches the final
// coefficient. The names become test name suffixes, so they must be unique and use only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Coefficients, MlKem768ModulusCheck,
    ::testing::Values(CoefficientCase{"first_is_q", 0, 3329, false},
                      CoefficientCase{"odd_position_is_q", 1, 3329, false},
                      CoefficientCase{"last_is_q", 767, 3329, false},
                      CoefficientCase{"middle_is_4095", 400, 4095, false},
                      CoefficientCase{"first_is_q_minus_1", 0, 3328, true},
                      CoefficientCase{"last_is_q_minus_1", 767, 3328, true}),
    [](const auto& info) { return std::string(info.param.name); });

// A key check refuses every length but 1184 and 2400.
TEST(MlKem768KeyChecks, RefuseWrongLengths) {
  auto ek = first_valid_ek();
  EXPECT_TRUE(ml_kem768_encapsulation_key_valid(ek));
  EXPECT_FALSE(ml_kem768_encapsulation_key_valid(ByteView(ek).first(1183)));
  Bytes longer(ek.begin(), ek.end());
  longer.push_back(0);
  EXPECT_FALSE(ml_kem768_encapsulation_key_valid(longer));
  EXPECT_FALSE(ml_kem768_decapsulation_key_valid(Bytes(2399)));
}

// Round trip on a fresh key: both sides agree, and one flipped ciphertext bit gives a
// different secret (implicit rejection) without an error.
TEST(MlKem768, RoundTripAndTamperedCiphertext) {
  ByteArray<64> seed{};
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i);
  auto pair = ml_kem768_keygen(secret(seed));
  ASSERT_TRUE(pair.ok());
  ByteArray<32> m{};
  m.fill(7);
  auto enc = ml_kem768_encapsulate(pair->ek, secret(m));
  ASSERT_TRUE(enc.ok());
  auto dec = ml_kem768_decapsulate(pair->dk, enc->ct);
  ASSERT_TRUE(dec.ok());
  EXPECT_EQ(to_hex(dec->view()), to_hex(enc->ss.view()));
  auto tampered = enc->ct;
  // Index 1087 is the last byte of the 1088-byte ciphertext, so a change at the very end must also
  // alter the secret.
  tampered[1087] ^= 0x01;
  auto rejected = ml_kem768_decapsulate(pair->dk, tampered);
  ASSERT_TRUE(rejected.ok());
  EXPECT_NE(to_hex(rejected->view()), to_hex(enc->ss.view()));
}

}  // namespace
}  // namespace morvi::kem
