// Hex and base64 against RFC 4648's test vectors and hand-made refusals.
#include <gtest/gtest.h>

#include "base/base64.hpp"
#include "base/hex.hpp"

namespace morvi {
namespace {

TEST(Hex, EncodesLowerCaseAndDecodesBothCases) {
  Bytes bytes{0x00, 0xab, 0xff, 0x10};
  EXPECT_EQ(to_hex(bytes), "00abff10");
  EXPECT_EQ(*from_hex("00ABff10"), bytes);
  EXPECT_FALSE(from_hex("abc"));
  EXPECT_FALSE(from_hex("zz"));
  EXPECT_FALSE(from_hex_fixed<2>("abcdef"));
  EXPECT_EQ((*from_hex_fixed<2>("abcd")), (ByteArray<2>{0xab, 0xcd}));
}

struct Base64Case {
  const char* plain;
  const char* encoded;
};

// RFC 4648 section 10.
TEST(Base64, Rfc4648Vectors) {
  const Base64Case cases[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},       {"foo", "Zm9v"},
                              {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(as_bytes(c.plain)), c.encoded);
    auto decoded = base64_decode(c.encoded);
    ASSERT_TRUE(decoded) << c.encoded;
    EXPECT_EQ(as_text(*decoded), c.plain);
  }
}

TEST(Base64, StrictDecoderRefusesSloppyInput) {
  for (const char* bad : {"Zg", "Zg=", "Zm9v\n", "Zm9=", "Z===", "Zm9vYmFy=", "Zm-v", "Zh=="}) {
    EXPECT_FALSE(base64_decode(bad)) << bad;
  }
}

}  // namespace
}  // namespace morvi
