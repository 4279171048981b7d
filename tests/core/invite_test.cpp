// Relay address checks and invite links. Encoded forms are written by hand from the
// percent-encoding rule (unreserved bytes kept, everything else as %XX upper case).
#include <gtest/gtest.h>

#include "core/invite.hpp"
#include "vectors.hpp"

namespace morvi::core {
namespace {

using testing::Vectors;

TEST(ValidateRelayAddress, AcceptsDialableWssUrls) {
  // The legal extremes: port 65535 is the highest, a host may be a single label, and a last label
  // with a letter in it (c9) passes where the all-digit 123 in the refusal table does not. Host
  // letters may be upper case, although the scheme may not.
  for (const char* ok : {"wss://relay.example.com", "wss://relay.example.com/ws", "wss://192.0.2.1:8443",
                         "wss://[2001:db8::1]/ws/path", "wss://[2001:0db8:0:0:0:0:0:1]:443/x", "wss://a-b.c9",
                         "wss://Relay.Example.COM:65535/A/b%2f%2F;x=1,y@z~!$&'()*+:", "wss://localhost",
                         "wss://relay.example.com/"}) {
    EXPECT_TRUE(validate_relay_address(ok)) << ok;
  }
}

TEST(ValidateRelayAddress, RefusesWithInvalidAddress) {
  const std::string long_label(64, 'a');
  std::string long_host;  // 63+1+63+1+63+1+63 = 255 bytes
  // The dot goes before each label but the first, which gives 63 + 3 * 64 = 255.
  for (int i = 0; i < 4; ++i) long_host += (i ? "." : "") + std::string(63, 'a');
  // Ports 0 and 65536 are the first values outside 1 to 65535, and 0443 shows that a leading zero
  // is refused even when the number fits. Queries, fragments and user information are refused too,
  // which leaves host, port and path.
  const char* cases[] = {
      "ws://relay.example.com", "WSS://relay.example.com", "https://relay.example.com", "relay.example.com",
      "wss://", "wss:///ws", "wss://:443", "wss://relay:0", "wss://relay:65536", "wss://relay:0443",
      "wss://relay:", "wss://relay:123456", "wss://relay:4a", "wss://-relay.example.com",
      "wss://relay-.example.com", "wss://relay.123", "wss://1.2.3.4.5", "wss://1.2.3", "wss://01.2.3.4",
      "wss://256.1.1.1", "wss://relay..example.com", "wss://relay.example.com.", "wss://.relay",
      "wss://re_lay.example.com", "wss://user@relay.example.com", "wss://relay/a b", "wss://relay/a?b",
      "wss://relay/a#b", "wss://relay?x", "wss://relay/%zz", "wss://relay/%4", "wss://relay/\xC3\xA9",
      "wss://r\xC3\xA9lay", "wss://[::1", "wss://[zz]", "wss://[::1]x", "wss://[::1]:0", "wss://[v1.x]",
      "wss://relay/\"", "wss://relay:443:443",
  };
  for (const char* bad : cases) {
    const auto result = validate_relay_address(bad);
    // Stops the test at the first address wrongly accepted, because a result that holds a value
    // has no error to read on the next line.
    ASSERT_FALSE(result) << bad;
    EXPECT_EQ(result.error(), InviteError::InvalidAddress) << bad;
  }
  // One fault per address: the 64-byte label is one over the 63 that max_host uses below, while
  // long_host keeps its labels at 63 and fails by its total alone.
  for (const std::string& bad : {"wss://" + long_label + ".example", "wss://" + long_host}) {
    const auto result = validate_relay_address(bad);
    ASSERT_FALSE(result) << bad;
    EXPECT_EQ(result.error(), InviteError::InvalidAddress);
  }
  // 253 bytes is the longest name.
  std::string max_host = std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
                         std::string(61, 'd');
  // Three labels of 63, one of 61 and three dots: 189 + 61 + 3 = 253. The two checks below test
  // the limit only if this sum holds.
  ASSERT_EQ(max_host.size(), 253u);
  EXPECT_TRUE(validate_relay_address("wss://" + max_host));
  // The last label grows from 61 to 62 bytes, still a legal label, so the total of 254 is what
  // gets refused.
  EXPECT_FALSE(validate_relay_address("wss://" + max_host + "d"));
}

TEST(ValidateRelayAddress, LengthIsTestedFirst) {
  // 2049 bytes of garbage: TooLong, not InvalidAddress.
  EXPECT_EQ(validate_relay_address(std::string(2049, ' ')).error(), InviteError::TooLong);
  // 2048 bytes of a valid address pass.
  const std::string base = "wss://relay.example.com/";
  // base is 24 bytes, so 2024 letters bring the address to exactly 2048.
  const std::string at_limit = base + std::string(2048 - base.size(), 'p');
  EXPECT_TRUE(validate_relay_address(at_limit));
  EXPECT_EQ(validate_relay_address(at_limit + "p").error(), InviteError::TooLong);
}

TEST(BuildInviteLink, EncodesAddressAndLowerCasesPin) {
  const std::string pin = Vectors::get().text("pin.1.pin");
  std::string upper_pin = pin;
  // Starting at 5 leaves the prefix, as long as "rk:1:", in its own case. The cast to unsigned
  // char matters because toupper is undefined for negative values.
  for (std::size_t i = 5; i < upper_pin.size(); ++i) {
    upper_pin[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper_pin[i])));
  }
  const auto link = build_invite_link("wss://Relay.example.com:8443/a_b-c.d~e/@!", upper_pin);
  ASSERT_TRUE(link);
  // The pin comes back in lower case, but the address keeps its capital R: only the pin is folded.
  EXPECT_EQ(*link, "morvi://relay?u=wss%3A%2F%2FRelay.example.com%3A8443%2Fa_b-c.d~e%2F%40%21&pin=" + pin);

  const auto v6 = build_invite_link("wss://[::1]:9/%2f", pin);
  ASSERT_TRUE(v6);
  // The percent sign already in the address is itself encoded, so %2f becomes %252f and decoding
  // the link once restores the address as given.
  EXPECT_EQ(*v6, "morvi://relay?u=wss%3A%2F%2F%5B%3A%3A1%5D%3A9%2F%252f&pin=" + pin);
}

TEST(BuildInviteLink, ReportsTheFirstFault) {
  const std::string pin = Vectors::get().text("pin.0.pin");
  EXPECT_EQ(build_invite_link("ws://relay", pin).error(), InviteError::InvalidAddress);
  EXPECT_EQ(build_invite_link("wss://relay", "rk:1:").error(), InviteError::InvalidPin);
  // The length stays at 57 and only the last character is replaced, so this refusal cannot come
  // from the length check.
  EXPECT_EQ(build_invite_link("wss://relay", pin.substr(0, 56) + "b").error(), InviteError::InvalidPin);
  // Address and pin are both bad here, and the length of the address is reported before either.
  EXPECT_EQ(build_invite_link(std::string(3000, 'x'), "bad").error(), InviteError::TooLong);
  // A valid address whose slashes triple in size.
  EXPECT_EQ(build_invite_link("wss://relay.example.com" + std::string(700, '/'), pin).error(),
            InviteError::TooLong);
}

TEST(BuildInviteLink, LimitIsInclusive) {
  const std::string pin = Vectors::get().text("pin.2.pin");
  // "morvi://relay?u=" (16) + "wss%3A%2F%2Fexample.com%2F" (26) + letters + "&pin=" (5) + pin (57).
  const std::size_t fixed = 16 + 26 + 5 + 57;
  // The fixed parts add up to 104, leaving 1944 letters. Each is unreserved and takes one byte in
  // the link. The address itself is only 18 + 1944 = 1962 bytes, so the limit met here is that of
  // the link.
  const std::string letters_at_limit(2048 - fixed, 'a');
  const auto at_limit = build_invite_link("wss://example.com/" + letters_at_limit, pin);
  ASSERT_TRUE(at_limit);
  EXPECT_EQ(at_limit->size(), 2048u);
  EXPECT_EQ(build_invite_link("wss://example.com/" + letters_at_limit + "a", pin).error(), InviteError::TooLong);
}

TEST(InviteError, Texts) {
  const std::pair<InviteError, const char*> cases[] = {
      {InviteError::TooLong, "invite is longer than 2048 bytes"},
      {InviteError::NotRelayLink, "not an morvi://relay link"},
      {InviteError::Malformed, "invite is malformed"},
      {InviteError::RepeatedParameter, "invite repeats a parameter"},
      {InviteError::MissingAddress, "invite has no relay address"},
      {InviteError::MissingIdentity, "invite has no relay identity"},
      {InviteError::InvalidPin, "invite's relay identity is not a valid pin"},
      {InviteError::InvalidAddress, "invite's relay address is not a valid wss:// URL"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(invite_error_text(error), text);
  // The numbers are fixed as well as the texts: an enumerator added ahead of these two, or a
  // change of order, must not shift them.
  EXPECT_EQ(static_cast<int>(InviteError::InvalidPin), 6);
  EXPECT_EQ(static_cast<int>(InviteError::InvalidAddress), 7);
}

}  // namespace
}  // namespace morvi::core
