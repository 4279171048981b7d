// Relay pins against pins computed with hashlib and base64.b32encode (see vectors.hpp).
#include <gtest/gtest.h>

#include <algorithm>

#include "core/relay_pin.hpp"
#include "vectors.hpp"

namespace morvi::core {
namespace {

using testing::Vectors;

// The cast to unsigned char is needed because std::toupper is undefined for negative values, which
// a plain char can hold.
std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

TEST(RelayPin, MatchesIndependentPinsForKnownKeys) {
  const auto& v = Vectors::get();
  for (int i = 0; i < 3; ++i) {
    const std::string prefix = "pin." + std::to_string(i) + ".";
    const auto key = v.array<32>(prefix + "key");
    // The reference stays valid because Vectors::get() returns a static object whose map is not
    // changed after loading.
    const std::string& expected = v.text(prefix + "pin");
    const std::string pin = relay_pin_for_key(key);
    EXPECT_EQ(pin, expected);
    // 5 characters of prefix plus 52 of base32: 256 bits at 5 per character need 51 full
    // characters and one more.
    EXPECT_EQ(pin.size(), 57u);
    // The last character holds one digest bit followed by four zero bits, so it is 00000 ("a") or
    // 10000 ("q").
    EXPECT_TRUE(pin.back() == 'a' || pin.back() == 'q') << pin;

    const auto digest = parse_relay_pin(pin);
    ASSERT_TRUE(digest) << pin;
    EXPECT_EQ(*digest, v.array<32>(prefix + "digest"));

    // The body may be written in upper case; the prefix may not.
    const std::string upper_body = "rk:1:" + upper(pin.substr(5));
    const auto from_upper = parse_relay_pin(upper_body);
    ASSERT_TRUE(from_upper);
    EXPECT_EQ(*from_upper, *digest);
    // Both spellings of a pin come back as the same lower-case text.
    const auto canonical = canonical_pin_text(upper_body);
    ASSERT_TRUE(canonical);
    EXPECT_EQ(*canonical, pin);
    EXPECT_EQ(parse_relay_pin("RK:1:" + pin.substr(5)).error(), RelayPinError::BadPin);
    EXPECT_EQ(parse_relay_pin("Rk:1:" + pin.substr(5)).error(), RelayPinError::BadPin);
  }
}

TEST(RelayPin, RefusesMalformedPins) {
  const std::string good = Vectors::get().text("pin.0.pin");
  // The "r" case below relies on this: "q" is 10000 and "r" is 10001, so only a padding bit
  // differs.
  ASSERT_EQ(good.back(), 'q');
  std::vector<std::string> bad = {
      "",
      "rk:1:",
      "rk:1",
      good.substr(0, 56),
      good + "a",
      "rk:2:" + good.substr(5),
      "rk:1;" + good.substr(5),
      good.substr(0, 56) + "b",  // a non-zero trailing bit
      good.substr(0, 56) + "r",
      good.substr(0, 56) + "=",
      " " + good.substr(1),
  };
  // None of these is in the base32 alphabet, a-z and 2-7.
  for (char c : std::string("1890=+/ \x80\xff")) {
    std::string pin = good;
    // Index 20 lies in the body and the length stays 57, so only the character itself can cause
    // the refusal.
    pin[20] = c;
    bad.push_back(pin);
  }
  for (const auto& pin : bad) {
    const auto result = parse_relay_pin(pin);
    ASSERT_FALSE(result) << pin;
    EXPECT_EQ(result.error(), RelayPinError::BadPin) << pin;
    const auto canonical = canonical_pin_text(pin);
    ASSERT_FALSE(canonical) << pin;
    // The same refusal is reported here through a different error type.
    EXPECT_EQ(canonical.error(), InviteError::InvalidPin);
  }
}

TEST(RelayPin, Base32OfKnownBytes) {
  // RFC 4648 base32 of 32 bytes 0xff: 51 "7"s and a last character with one bit set ("q").
  ByteArray<32> ones{};
  ones.fill(0xff);
  EXPECT_EQ(base32_lower_encode(ones), std::string(51, '7') + "q");
  // Zero groups encode as "a", and no "=" padding follows.
  EXPECT_EQ(base32_lower_encode(ByteArray<32>{}), std::string(52, 'a'));
}

TEST(RelayPin, ErrorTexts) {
  EXPECT_EQ(relay_pin_error_text(RelayPinError::BadPin), "malformed relay pin");
  EXPECT_EQ(relay_pin_error_text(RelayPinError::BadKey), "invalid relay key");
  EXPECT_EQ(relay_pin_error_text(RelayPinError::BadSignature), "relay signature does not verify");
  EXPECT_EQ(relay_pin_error_text(RelayPinError::BadChain), "relay rotation chain does not verify");
  // Pins the numeric value, so inserting or reordering enumerators before it fails here.
  EXPECT_EQ(static_cast<int>(RelayPinError::BadChain), 3);
}

}  // namespace
}  // namespace morvi::core
