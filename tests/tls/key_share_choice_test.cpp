// The server's choice among a ClientHello's key shares, on hand-built extension bodies. Each
// body is written out in hex: a 2-byte list length, then per share a 2-byte group, a 2-byte
// share length and the share (a byte or two here; the choice never reads the share itself).

#include "tls/key_share_choice.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <cstdint>
#include <optional>
#include <string>

#include "base/bytes.hpp"

namespace morvi::tls {
namespace {

constexpr std::uint16_t kHybrid = 0x11EC;
constexpr std::uint16_t kX25519 = 0x001D;
constexpr std::uint16_t kP256 = 0x0017;
constexpr std::uint16_t kP384 = 0x0018;
// The relay's own order.
constexpr std::array<std::uint16_t, 4> kRelayOrder{kHybrid, kX25519, kP256, kP384};

Bytes hex(const std::string& text) {
  Bytes out;
  std::string digits;
  for (char c : text) {
    if (std::isxdigit(static_cast<unsigned char>(c))) digits += c;
  }
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  }
  return out;
}

constexpr const char* kAllFour = "0008 11ec 001d 0017 0018";

struct ChoiceCase {
  const char* name;
  const char* key_share;
  const char* supported_groups;
  std::optional<std::uint16_t> expected;
};

class KeyShareChoiceTable : public ::testing::TestWithParam<ChoiceCase> {};

TEST_P(KeyShareChoiceTable, PicksByTheServerOrder) {
  const ChoiceCase& c = GetParam();
  const Bytes key_share = hex(c.key_share);
  const Bytes groups = hex(c.supported_groups);
  EXPECT_EQ(choose_key_share_group(key_share, groups, kRelayOrder), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Shares, KeyShareChoiceTable,
    ::testing::Values(
        // The server's order decides, not the order of the shares or of supported_groups.
        ChoiceCase{"x25519_then_hybrid", "000a 001d 0001 aa 11ec 0001 bb", kAllFour, kHybrid},
        ChoiceCase{"hybrid_then_x25519", "000a 11ec 0001 bb 001d 0001 aa", kAllFour, kHybrid},
        ChoiceCase{"client_lists_x25519_first", "000a 001d 0001 aa 11ec 0001 bb", "0004 001d 11ec", kHybrid},
        ChoiceCase{"p256_then_x25519", "000a 0017 0001 aa 001d 0001 bb", "0004 0017 001d", kX25519},
        ChoiceCase{"p384_then_p256", "000a 0018 0001 aa 0017 0001 bb", kAllFour, kP256},
        // A share the server can use is taken even when a better group has no share.
        ChoiceCase{"x25519_alone_hybrid_supported", "0005 001d 0001 aa", kAllFour, kX25519},
        ChoiceCase{"p384_alone", "0005 0018 0001 aa", kAllFour, kP384},
        // Nothing usable: no choice (the handshake asks again or fails).
        ChoiceCase{"no_shares", "0000", kAllFour, std::nullopt},
        ChoiceCase{"only_x448", "0005 001e 0001 aa", "0004 001e 001d", std::nullopt},
        ChoiceCase{"only_grease", "0005 2a2a 0001 00", "0006 2a2a 11ec 001d", std::nullopt},
        // GREASE and unknown groups are stepped over.
        ChoiceCase{"grease_first", "000f 0a0a 0001 00 001d 0001 aa 11ec 0001 bb", "0006 0a0a 11ec 001d", kHybrid},
        ChoiceCase{"x448_first", "000a 001e 0001 aa 0017 0001 bb", "0006 001e 0017 11ec", kP256},
        // Duplicates change nothing.
        ChoiceCase{"duplicate_x25519", "000f 001d 0001 aa 001d 0001 bb 0017 0001 cc", kAllFour, kX25519},
        ChoiceCase{"duplicate_hybrid_after_p256", "000f 0017 0001 aa 11ec 0001 bb 11ec 0001 cc", kAllFour, kHybrid},
        // A share for a group the client did not list ends the handshake when it is reached,
        // so only the shares before it count.
        ChoiceCase{"unlisted_share_after_a_usable_one", "000a 001d 0001 aa 11ec 0001 bb", "0002 001d", kX25519},
        ChoiceCase{"unlisted_share_first", "000a 001d 0001 aa 11ec 0001 bb", "0002 11ec", std::nullopt},
        ChoiceCase{"unlisted_share_between", "000f 0017 0001 aa 0018 0001 bb 11ec 0001 cc", "0004 0017 11ec", kP256},
        // Malformed key_share bodies: no choice, whatever good shares they hold.
        ChoiceCase{"key_share_absent", "", kAllFour, std::nullopt},
        ChoiceCase{"key_share_one_byte", "00", kAllFour, std::nullopt},
        ChoiceCase{"list_length_too_long", "000b 001d 0001 aa 11ec 0001 bb", kAllFour, std::nullopt},
        ChoiceCase{"list_length_too_short", "0009 001d 0001 aa 11ec 0001 bb", kAllFour, std::nullopt},
        ChoiceCase{"entry_header_cut", "0007 11ec 0001 bb 001d", kAllFour, std::nullopt},
        ChoiceCase{"entry_header_cut_to_three", "0008 11ec 0001 bb 001d 00", kAllFour, std::nullopt},
        ChoiceCase{"share_longer_than_list", "0005 11ec 0002 bb", kAllFour, std::nullopt},
        ChoiceCase{"empty_share_after_a_good_one", "0009 11ec 0001 bb 001d 0000", kAllFour, std::nullopt},
        ChoiceCase{"bad_entry_after_an_unlisted_one", "000a 001d 0001 aa 11ec 0009 bb", "0002 001d", std::nullopt},
        // Malformed supported_groups bodies.
        ChoiceCase{"groups_absent", "0005 11ec 0001 bb", "", std::nullopt},
        ChoiceCase{"groups_empty_list", "0005 11ec 0001 bb", "0000", std::nullopt},
        ChoiceCase{"groups_odd_length", "0005 11ec 0001 bb", "0003 11ec 00", std::nullopt},
        ChoiceCase{"groups_length_too_long", "0005 11ec 0001 bb", "0006 11ec 001d", std::nullopt},
        ChoiceCase{"groups_length_too_short", "0005 11ec 0001 bb", "0002 001d 11ec", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// Shares of real sizes, in the order today's browsers send them (GREASE, hybrid, X25519),
// and the other way round: lengths above 255 are read as two bytes.
TEST(KeyShareChoice, RealShareSizes) {
  auto entry = [](std::uint16_t group, std::size_t size) {
    Bytes out{static_cast<std::uint8_t>(group >> 8), static_cast<std::uint8_t>(group),
              static_cast<std::uint8_t>(size >> 8), static_cast<std::uint8_t>(size)};
    out.resize(out.size() + size, 0x5a);
    return out;
  };
  auto list = [](std::initializer_list<Bytes> entries) {
    Bytes body(2);
    for (const Bytes& e : entries) body.insert(body.end(), e.begin(), e.end());
    body[0] = static_cast<std::uint8_t>((body.size() - 2) >> 8);
    body[1] = static_cast<std::uint8_t>(body.size() - 2);
    return body;
  };
  const Bytes groups = hex("000a 3a3a 11ec 001d 0017 0018");
  const Bytes browser = list({entry(0x3a3a, 1), entry(kHybrid, 1216), entry(kX25519, 32)});
  EXPECT_EQ(choose_key_share_group(browser, groups, kRelayOrder), kHybrid);
  const Bytes reversed = list({entry(kX25519, 32), entry(kHybrid, 1216)});
  EXPECT_EQ(choose_key_share_group(reversed, groups, kRelayOrder), kHybrid);
  // The hybrid share one byte short of the 1216 its entry states.
  Bytes cut = list({entry(kX25519, 32), entry(kHybrid, 1216)});
  cut.pop_back();
  cut[1] = static_cast<std::uint8_t>(cut[1] - 1);
  EXPECT_EQ(choose_key_share_group(cut, groups, kRelayOrder), std::nullopt);
}

// The order comes from the caller's list, not from a built-in one.
TEST(KeyShareChoice, FollowsTheGivenOrder) {
  const Bytes both = hex("000a 11ec 0001 bb 001d 0001 aa");
  const Bytes groups = hex(kAllFour);
  const std::array<std::uint16_t, 2> x25519_first{kX25519, kHybrid};
  EXPECT_EQ(choose_key_share_group(both, groups, x25519_first), kX25519);
  const std::array<std::uint16_t, 1> p256_only{kP256};
  EXPECT_EQ(choose_key_share_group(both, groups, p256_only), std::nullopt);
  EXPECT_EQ(choose_key_share_group(both, groups, {}), std::nullopt);
}

}  // namespace
}  // namespace morvi::tls
