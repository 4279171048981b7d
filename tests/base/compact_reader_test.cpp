// The compact reader against hand-built bytes: widths and byte order, every error text,
// truncation, and lengths or counts that promise more than the input holds.
#include <gtest/gtest.h>

#include <limits>

#include "base/compact_reader.hpp"
#include "tests/support/wire_bytes.hpp"

namespace morvi::compact {
namespace {

using test::WireBytes;

TEST(CompactReader, ReadsLittleEndianFieldsInOrder) {
  // Multi-byte values are laid out lowest byte first. The text and the byte list each follow a
  // 64-bit length, and the option tags are single bytes: 0 for absent, 1 for present with the
  // value (here 9) right behind.
  Bytes in = WireBytes()
                 .u8(0xAB)
                 .raw({0x04, 0x03, 0x02, 0x01})
                 .raw({0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01})
                 .raw({1, 2, 3})
                 .le64(2)
                 .raw({'h', 'i'})
                 .raw({0x00, 0x01, 0x09})
                 .le64(3)
                 .raw({7, 8, 9});
  Reader r(in);
  EXPECT_EQ(r.u8(), 0xAB);
  EXPECT_EQ(r.u32(), 0x01020304u);
  EXPECT_EQ(r.u64(), 0x0102030405060708ull);
  EXPECT_EQ(r.array<3>(), (ByteArray<3>{1, 2, 3}));
  EXPECT_EQ(r.string(), "hi");
  EXPECT_FALSE(r.option_tag());
  EXPECT_TRUE(r.option_tag());
  EXPECT_EQ(r.u8(), 9);
  EXPECT_EQ(r.bytes(), (Bytes{7, 8, 9}));
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.remaining(), 0u);
}

TEST(CompactReader, ErrorTexts) {
  EXPECT_EQ(DecodeError::unexpected_eof().to_string(), "io error: unexpected end of file");
  // An index equal to the variant count is the smallest one refused, hence 19 against 19. The next
  // case uses the largest 32-bit value to show that it is printed unsigned and not as -1.
  EXPECT_EQ(DecodeError::invalid_variant(19, 19).to_string(),
            "invalid value: integer `19`, expected variant index 0 <= i < 19");
  EXPECT_EQ(DecodeError::invalid_variant(4294967295u, 2).to_string(),
            "invalid value: integer `4294967295`, expected variant index 0 <= i < 2");
  EXPECT_EQ(DecodeError::invalid_option_tag(2).to_string(), "tag for enum is not valid, found 2");
  EXPECT_EQ(DecodeError::invalid_option_tag(255).to_string(), "tag for enum is not valid, found 255");
}

TEST(CompactReader, VariantIndexBound) {
  Bytes in = WireBytes().le32(4).le32(5);
  Reader r(in);
  // The bound is exclusive: with five variants 4 is the last good index and 5 fails. The failing
  // call's return value is ignored because the fault is kept in the reader.
  EXPECT_EQ(r.variant_index(5), 4u);
  EXPECT_TRUE(r.ok());
  r.variant_index(5);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "invalid value: integer `5`, expected variant index 0 <= i < 5");
}

// The first fault wins; later reads neither consume input nor replace it.
TEST(CompactReader, FirstFaultIsSticky) {
  // The bad tag 2 is followed by zeros, so a u32 of 0 alone would not prove that the read was
  // skipped. The position staying at 1 does.
  Bytes in = WireBytes().u8(2).le32(0).le64(0);
  Reader r(in);
  EXPECT_FALSE(r.option_tag());
  EXPECT_EQ(r.u32(), 0u);
  EXPECT_EQ(r.position(), 1u);
  r.fail_with(DecodeError::unexpected_eof());
  EXPECT_EQ(r.error(), DecodeError::invalid_option_tag(2));
  // A reader in fault must not hand out the finished value: finish(7) yields the first error, not
  // 7.
  auto result = r.finish(7);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().to_string(), "tag for enum is not valid, found 2");
}

TEST(CompactReader, EveryTruncationIsUnexpectedEof) {
  // The input is 4 + 8 + 5 + 1 + 16 = 34 bytes, and the loop tries each prefix from 0 to 33 bytes.
  // At 17 bytes, for example, the text is whole but the option tag is missing.
  const Bytes full = WireBytes().le32(1).le64(5).raw({'a', 'b', 'c', 'd', 'e'}).u8(1).fill(16, 0x11);
  for (std::size_t n = 0; n < full.size(); ++n) {
    Reader r(ByteView(full).first(n));
    r.u32();
    r.string();
    // The array is read only behind a present tag. When the tag itself is cut off, option_tag()
    // returns false and the fault is already set.
    if (r.option_tag()) r.array<16>();
    ASSERT_FALSE(r.ok()) << n;
    EXPECT_EQ(r.error(), DecodeError::unexpected_eof()) << n;
  }
  Reader r(full);
  r.u32();
  EXPECT_EQ(r.string(), "abcde");
  EXPECT_TRUE(r.option_tag());
  EXPECT_EQ(r.array<16>(), test::filled_array<16>(0x11));
  EXPECT_TRUE(r.ok());
}

TEST(CompactReader, HugeByteLengthsFailWithoutReading) {
  // Eight bytes follow the length, so 9 is the nearest lie. The maximum would wrap around if it
  // were added to a position, so it catches a bounds check done by addition.
  for (std::uint64_t length : {std::uint64_t{9}, std::uint64_t{1} << 40, std::numeric_limits<std::uint64_t>::max()}) {
    Bytes in = WireBytes().le64(length).fill(8, 0x41);
    Reader r(in);
    EXPECT_TRUE(r.bytes().empty());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), DecodeError::unexpected_eof());
    // The first reader is stuck in its fault, so string() needs a fresh one to be tested on its
    // own.
    Reader s(in);
    EXPECT_TRUE(s.string().empty());
    EXPECT_EQ(s.error(), DecodeError::unexpected_eof());
  }
}

TEST(CompactReader, ListReservationIsBoundedByInputAndCap) {
  Bytes in = WireBytes().le64(std::numeric_limits<std::uint64_t>::max()).le32(1).le32(2);
  Reader r(in);
  EXPECT_EQ(r.count(), std::numeric_limits<std::uint64_t>::max());
  // After the count 8 bytes are left, room for two 4-byte items, so the hint is 2 whatever the
  // count claims. A smaller honest count, as in the next line, is used as it is.
  EXPECT_EQ(r.reserve_hint(std::numeric_limits<std::uint64_t>::max(), 4, 4), 2u);
  EXPECT_EQ(r.reserve_hint(1, 4, 4), 1u);
  EXPECT_EQ(r.reserve_hint(10, 0, 4), 8u);  // a zero item size is read as one byte

  Bytes big(8 * 1024 * 1024, 0);
  Reader wide(big);
  EXPECT_EQ(wide.reserve_hint(std::uint64_t{1} << 40, 4, 4), kMaxListReserveBytes / 4);
  // The second argument is the item's size in the input, the third its size in memory. The cap
  // applies to memory: 8 MiB of input could hold 1,048,576 items of 8 bytes, but they would need
  // 32 bytes each once decoded.
  EXPECT_EQ(wide.reserve_hint(std::uint64_t{1} << 40, 8, 32), kMaxListReserveBytes / 32);
}

TEST(CompactReader, ListStopsAtFirstFault) {
  // The count promises 2^62 items, but the bytes hold two and a quarter. The third read fails, and
  // the two items already decoded are dropped with the rest.
  Bytes in = WireBytes().le64(std::uint64_t{1} << 62).le32(1).le32(2).raw({3});
  Reader r(in);
  auto items = r.list<std::uint32_t>(4, [](Reader& in) { return in.u32(); });
  EXPECT_TRUE(items.empty());
  EXPECT_EQ(r.error(), DecodeError::unexpected_eof());

  Bytes ok = WireBytes().le64(2).le32(1).le32(2).raw({0xEE});
  Reader good(ok);
  EXPECT_EQ((good.list<std::uint32_t>(4, [](Reader& in) { return in.u32(); })), (std::vector<std::uint32_t>{1, 2}));
  EXPECT_EQ(good.remaining(), 1u);  // trailing bytes stay unread
}

// The text is stored without its length, which the loop puts in front. The fault holds just the
// part of the message after the common "string is not valid utf8: ".
struct Utf8Case {
  const char* name;
  Bytes text;
  const char* fault;  // nullptr: valid
};

TEST(CompactReader, Utf8Faults) {
  // The index is where the broken sequence starts and the byte count is how much of it was still
  // good. In "bad_third" the sequence starts after 'x' at index 1, and E2 82 are fine before 0x28
  // breaks it: 2 bytes from index 1. A sequence that is right as far as it goes but meets the end
  // is called incomplete.
  const Utf8Case cases[] = {
      {"ascii", Bytes{'o', 'k'}, nullptr},
      {"two_three_four_byte", Bytes{0xC3, 0xA9, 0xE2, 0x82, 0xAC, 0xF0, 0x9F, 0x98, 0x80}, nullptr},
      {"max_code_point", Bytes{0xF4, 0x8F, 0xBF, 0xBF}, nullptr},
      {"lone_continuation", Bytes{'a', 0x80}, "invalid utf-8 sequence of 1 bytes from index 1"},
      {"ff", Bytes{0xFF}, "invalid utf-8 sequence of 1 bytes from index 0"},
      {"overlong_c0", Bytes{0xC0, 0x80}, "invalid utf-8 sequence of 1 bytes from index 0"},
      {"overlong_e0", Bytes{0xE0, 0x80, 0x80}, "invalid utf-8 sequence of 1 bytes from index 0"},
      {"surrogate", Bytes{0xED, 0xA0, 0x80}, "invalid utf-8 sequence of 1 bytes from index 0"},
      {"above_max", Bytes{0xF4, 0x90, 0x80, 0x80}, "invalid utf-8 sequence of 1 bytes from index 0"},
      {"bad_third", Bytes{'x', 0xE2, 0x82, 0x28}, "invalid utf-8 sequence of 2 bytes from index 1"},
      {"bad_fourth", Bytes{0xF0, 0x9F, 0x98, 0x28}, "invalid utf-8 sequence of 3 bytes from index 0"},
      {"cut_two", Bytes{'a', 'b', 0xC3}, "incomplete utf-8 byte sequence from index 2"},
      {"cut_three", Bytes{0xE2, 0x82}, "incomplete utf-8 byte sequence from index 0"},
      {"cut_four", Bytes{0xF0, 0x9F, 0x98}, "incomplete utf-8 byte sequence from index 0"},
  };
  for (const auto& c : cases) {
    Bytes in = WireBytes().le64(c.text.size()).raw(c.text);
    Reader r(in);
    std::string s = r.string();
    if (c.fault == nullptr) {
      EXPECT_TRUE(r.ok()) << c.name;
      EXPECT_EQ(as_bytes(s).size(), c.text.size()) << c.name;
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().to_string(), std::string("string is not valid utf8: ") + c.fault) << c.name;
    }
  }
}

}  // namespace
}  // namespace morvi::compact
