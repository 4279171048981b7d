// Hex and base64 against RFC 4648's test vectors, hand-made refusals, every byte outside the
// base64 alphabet and, for base64, libsodium's strict decoder.
#include <gtest/gtest.h>
#include <sodium.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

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

// Every byte outside the 64 characters of the standard alphabet, '=' included, in each
// position of a full group and of both padded forms, makes the text unreadable. Among them
// are 0x80 to 0xFF, which libsodium 1.0.18's decoder takes for '/'. The groups are chosen so
// that no replacement forms another valid text: an '=' in a data position is followed by
// data or leaves bits that no byte carries ("QUJ=", "QU==").
TEST(Base64, RefusesEveryByteOutsideTheAlphabetInEveryPosition) {
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  struct Form {
    const char* before;
    const char* group;  // the group whose characters are replaced
    const char* after;
    const char* plain;  // what the untouched text decodes to (RFC 4648 by hand)
  };
  const Form forms[] = {
      {"", "QUJD", "", "ABC"},       // a full group, last
      {"", "QUJD", "QQ==", "ABCA"},  // a full group, followed by another
      {"QUJD", "QUI=", "", "ABCAB"}, // xxx=
      {"", "QQ==", "", "A"},         // xx==
  };
  for (const auto& f : forms) {
    const std::string text = std::string(f.before) + f.group + f.after;
    ASSERT_EQ(base64_decode(text), Bytes(as_bytes(f.plain).begin(), as_bytes(f.plain).end())) << text;
    for (std::size_t position = 0; position < 4; ++position) {
      for (int byte = 0; byte < 256; ++byte) {
        if (alphabet.find(static_cast<char>(byte)) != std::string::npos) continue;
        std::string variant = text;
        variant[std::strlen(f.before) + position] = static_cast<char>(byte);
        if (variant == text) continue;  // '=' where the padded form has one already
        EXPECT_FALSE(base64_decode(variant)) << text << " with byte " << byte << " at " << position;
      }
    }
  }
}

// libsodium's strict decoder as the reference: every encoding of bytes of 0 to 40 lengths,
// and each of them with one character replaced, one dropped or one added, is accepted or
// refused alike, and accepted ones decode to the same bytes. No byte above 0x7F is tried here:
// libsodium 1.0.18 takes every byte from 0x80 to 0xFF for '/', RFC 4648 has no such
// character, and the test above shows that each of them is refused.
TEST(Base64, DecodesExactlyWhatLibsodiumDecodes) {
  ASSERT_GE(sodium_init(), 0);
  auto reference = [](const std::string& text) -> std::optional<Bytes> {
    Bytes out(text.size() / 4 * 3 + 3);
    std::size_t written = 0;
    const char* end = nullptr;
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &written, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size()) {
      return std::nullopt;
    }
    out.resize(written);
    return out;
  };
  const std::vector<char> replacements = {'A', 'Q', 'g', 'w', '/', '+', '=', '9', '_', '-', '.', '\n', '\0'};
  int checked = 0;
  for (std::size_t length = 0; length <= 40; ++length) {
    Bytes plain(length);
    if (!plain.empty()) {
      randombytes_buf(plain.data(), plain.size());
    }
    const std::string encoded = base64_encode(plain);
    std::vector<std::string> variants{encoded, encoded + "=", encoded + "A", encoded + "===="};
    for (std::size_t i = 0; i < encoded.size(); ++i) {
      for (char r : replacements) {
        std::string v = encoded;
        v[i] = r;
        variants.push_back(v);
      }
      variants.push_back(encoded.substr(0, i) + encoded.substr(i + 1));
    }
    for (const std::string& v : variants) {
      EXPECT_EQ(base64_decode(v), reference(v)) << v;
      ++checked;
    }
  }
  EXPECT_GT(checked, 5000);
}

}  // namespace
}  // namespace morvi
