// Control messages against bytes built by hand from the wire layout: every variant decodes
// to the expected value and encodes back to the same bytes; every cut is an unexpected end
// of file; each reader fault gives its exact text.
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "protocol/control_message.hpp"
#include "tests/support/wire_bytes.hpp"

namespace morvi::protocol {
namespace {

using namespace control;
using test::filled;
using test::filled_array;
using test::WireBytes;

// One row feeds all the parameterized tests below, so wire and message must describe the same
// value. The name becomes the suffix of the generated test name, so it has to be unique and made
// of letters, digits or underscores.
struct Case {
  std::string name;
  Bytes wire;
  ControlMessage message;
  std::size_t expected_size;  // sizes the relay's layout fixes; 0 when none is fixed
};

// The first byte differs from the filler so that a decoder which starts one byte early or late
// yields a different value, which a buffer of equal bytes would hide.
Bytes knock() {
  Bytes k(kKnockSize, 0x33);
  k[0] = 3;
  return k;
}

// Each wire value starts with the 4-byte variant index and then lists the fields in order. A blob
// is an 8-byte length followed by that many equal bytes, while fill writes the bytes alone, as
// fixed 16-byte arrays need. Where a size is given, it can be summed from these parts.
std::vector<Case> cases() {
  std::vector<Case> out;
  // An optional is a tag byte, 1 for present, with the value after it; a list is an 8-byte count
  // with its elements after it. The four bytes of 0x01020304 all differ, so a wrong byte order
  // cannot pass.
  out.push_back({"Hello",
                 WireBytes().le32(0).u8(1).fill(16, 0x01).le64(2).le32(3).le32(0x01020304).le64(2).str("relay").str("v3"),
                 Hello{filled_array<16>(0x01), {3, 0x01020304}, {"relay", "v3"}}, 0});
  // Absent id and two empty lists: the tag 0 stands alone, and each list is just its zero count.
  out.push_back({"HelloWithoutId", WireBytes().le32(0).u8(0).le64(0).le64(0), Hello{}, 0});
  out.push_back({"HelloResponse", WireBytes().le32(1).le32(3).le64(1700000000).le64(1).str("x"),
                 HelloResponse{3, 1700000000, {"x"}}, 0});
  out.push_back({"CreateCircuit", WireBytes().le32(2).blob(32, 0xAA).u8(1).blob(3, 0xBB),
                 CreateCircuit{filled(32, 0xAA), filled(3, 0xBB)}, 0});
  out.push_back({"CreateCircuitNoIntro", WireBytes().le32(2).blob(0, 0).u8(0), CreateCircuit{}, 0});
  // The five optional blobs at the end mix the three possible states. Absent is the single byte 0,
  // one byte of data is tag 1, length 1 and 0x41, and present but empty is tag 1 with a zero
  // length, nine bytes in all. The fourth must decode to an empty Bytes and not to nullopt.
  out.push_back({"CircuitCreated",
                 WireBytes().le32(3).fill(16, 0x10).blob(32, 0x20).fill(16, 0x30).u8(0).u8(1).blob(1, 0x41).u8(0).u8(1).le64(0).u8(0),
                 CircuitCreated{filled_array<16>(0x10), filled(32, 0x20), filled_array<16>(0x30),
                                {std::nullopt, filled(1, 0x41), std::nullopt, Bytes{}, std::nullopt}},
                 0});
  // 4 for the index, 16, then 8 + 32 for the blob, 16 and 1 give 77.
  out.push_back({"CircuitResumed", WireBytes().le32(4).fill(16, 1).blob(32, 2).fill(16, 3).u8(1),
                 CircuitResumed{filled_array<16>(1), filled(32, 2), filled_array<16>(3), 1}, 77});
  out.push_back({"ClosePair", WireBytes().le32(5).fill(16, 7), ClosePair{filled_array<16>(7)}, 20});
  out.push_back({"CircuitClosed", WireBytes().le32(6).fill(16, 8).le32(4), CircuitClosed{filled_array<16>(8), 4}, 24});
  out.push_back({"Message7", WireBytes().le32(7), Message7{}, 4});
  // Four 8-byte counters and a 4-byte one after the index: 4 + 32 + 4 = 40. The largest 64-bit
  // value shows that no counter is narrowed on the way.
  out.push_back({"Message8",
                 WireBytes().le32(8).le64(1).le64(2).le64(3).le64(std::numeric_limits<std::uint64_t>::max()).le32(5),
                 Message8{{1, 2, 3, std::numeric_limits<std::uint64_t>::max()}, 5}, 40});
  out.push_back({"Error", WireBytes().le32(9).le32(2).str("Too many circuits; try again later"),
                 Error{ControlErrorCode::CapacityExceeded, "Too many circuits; try again later"}, 0});
  // Code 10 is the highest one the reader accepts; FaultTexts checks that 11 is refused.
  out.push_back({"ErrorCode10", WireBytes().le32(9).le32(10).str(""), Error{ControlErrorCode::Reserved10, ""}, 0});
  out.push_back({"MessageAck", WireBytes().le32(10).str("m-1").str("").str("").le64(1700000001),
                 MessageAck{"m-1", "", "", 1700000001}, 0});
  out.push_back({"DeliveryReceipt", WireBytes().le32(11).str("id").le64(9).fill(16, 0x0C),
                 DeliveryReceipt{"id", 9, filled_array<16>(0x0C)}, 0});
  // The last character takes two bytes in UTF-8, so the length prefix must be 3, the number of
  // bytes, and not 2, the number of characters.
  out.push_back({"ReadReceipt", WireBytes().le32(12).str("r\xC3\xA9").le64(10).fill(16, 0x0D),
                 ReadReceipt{"r\xC3\xA9", 10, filled_array<16>(0x0D)}, 0});
  // The peer bundle is written as four plain blobs, with no tag or length of its own around them.
  // Every field has its own fill value, so swapping two fields of equal size, such as the
  // 1184-byte ones, fails. The first 77 bytes have the shape of CircuitResumed; the ten blobs
  // after them add 3952, which makes 4029.
  out.push_back({"CircuitCreatedV3",
                 WireBytes()
                     .le32(13)
                     .fill(16, 1)
                     .blob(32, 2)
                     .fill(16, 3)
                     .u8(1)
                     .blob(32, 4)
                     .blob(32, 5)
                     .blob(1184, 6)
                     .blob(64, 7)
                     .blob(32, 8)
                     .blob(32, 9)
                     .blob(1184, 10)
                     .blob(1184, 11)
                     .blob(64, 12)
                     .blob(64, 13),
                 CircuitCreatedV3{filled_array<16>(1), filled(32, 2), filled_array<16>(3), 1,
                                  PeerBundle{filled(32, 4), filled(32, 5), filled(1184, 6), filled(64, 7)},
                                  filled(32, 8), filled(32, 9), filled(1184, 10), filled(1184, 11), filled(64, 12),
                                  filled(64, 13)},
                 4029});
  // An explicit length followed by raw bytes has the same layout as a blob, but lets the content
  // vary: 4 + 8 + 5120 = 5132.
  out.push_back({"SealedDelivery", WireBytes().le32(14).le64(kKnockSize).raw(knock()), SealedDelivery{knock()}, 5132});
  // The final id is present though all its bytes are zero, so presence must come from the tag 1
  // and never from the content. The four blobs and the index take 1348 bytes, the knock with its
  // length 5128, the tag and id 17: 6493 in total.
  out.push_back({"CircuitAsk",
                 WireBytes()
                     .le32(15)
                     .blob(32, 0x51)
                     .blob(32, 0x52)
                     .blob(1184, 0x53)
                     .blob(64, 0x54)
                     .le64(kKnockSize)
                     .raw(knock())
                     .u8(1)
                     .fill(16, 0),
                 CircuitAsk{filled(32, 0x51), filled(32, 0x52), filled(1184, 0x53), filled(64, 0x54), knock(),
                            CircuitId{}},
                 6493});
  // Same total as CircuitAsk: the last blob holds 5137 bytes, which is the 5120-byte knock plus
  // the 17 bytes of tag and id, behind one 8-byte length. Changing one of the two layouts breaks
  // that equality.
  out.push_back({"BlindAsk",
                 WireBytes().le32(16).blob(32, 0x61).blob(32, 0x62).blob(1184, 0x63).blob(64, 0x64).blob(5137, 0),
                 BlindAsk{filled(32, 0x61), filled(32, 0x62), filled(1184, 0x63), filled(64, 0x64), filled(5137, 0)},
                 6493});
  out.push_back({"BlindAskBusy", WireBytes().le32(17).blob(32, 0x44), BlindAskBusy{filled(32, 0x44)}, 44});
  out.push_back({"Message18", WireBytes().le32(18).blob(32, 0), Message18{filled(32, 0)}, 44});
  return out;
}

class ControlMessageWire : public ::testing::TestWithParam<Case> {};

// The alternative's index is compared before the whole value, so a failure tells a wrong variant
// apart from a wrong field.
TEST_P(ControlMessageWire, DecodesHandBuiltBytes) {
  const Case& c = GetParam();
  auto decoded = decode_control_message(c.wire);
  ASSERT_TRUE(decoded) << decoded.error().to_string();
  EXPECT_EQ(decoded->index(), c.message.index());
  EXPECT_TRUE(*decoded == c.message);
}

// The size function, the encoder and the hand-built bytes must agree with each other. A change to
// the layout therefore has to be made in both the size computation and the writer.
TEST_P(ControlMessageWire, EncodesToTheSameBytesInOneExactBuffer) {
  const Case& c = GetParam();
  if (c.expected_size != 0) {
    EXPECT_EQ(c.wire.size(), c.expected_size);
  }
  EXPECT_EQ(control_message_size(c.message), c.wire.size());
  Bytes encoded = encode_control_message(c.message);
  EXPECT_EQ(encoded, c.wire);
  // The second argument is a buffer that already holds a frame byte; the message is appended
  // behind it. Capacity equal to size shows that exactly the needed space was reserved, prefix
  // included.
  Bytes framed = encode_control_message(c.message, Bytes{0x03});
  ASSERT_EQ(framed.size(), c.wire.size() + 1);
  EXPECT_EQ(framed[0], 0x03);
  EXPECT_TRUE(std::equal(c.wire.begin(), c.wire.end(), framed.begin() + 1));
  EXPECT_EQ(framed.capacity(), framed.size());
}

// Every proper prefix must fail, from the empty one up to one byte short, so no field may be
// optional at the end or filled with a default. This holds only while a row's wire has no spare
// bytes: with one, the longest cut would decode.
TEST_P(ControlMessageWire, EveryCutIsUnexpectedEof) {
  const Case& c = GetParam();
  for (std::size_t n = 0; n < c.wire.size(); ++n) {
    auto decoded = decode_control_message(ByteView(c.wire).first(n));
    ASSERT_FALSE(decoded) << "cut at " << n;
    ASSERT_EQ(decoded.error().to_string(), "io error: unexpected end of file") << "cut at " << n;
  }
}

// The decoder stops after the last field and does not require the input to be used up.
TEST_P(ControlMessageWire, TrailingBytesAreIgnored) {
  const Case& c = GetParam();
  Bytes longer = WireBytes().raw(c.wire).raw({0xFF, 0x00, 0x13});
  auto decoded = decode_control_message(longer);
  ASSERT_TRUE(decoded);
  EXPECT_TRUE(*decoded == c.message);
}

// The generator takes the row's name, so a failure reports the variant instead of a number.
INSTANTIATE_TEST_SUITE_P(AllVariants, ControlMessageWire, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return info.param.name; });

// The vector is sized by the variant count, so a newly added alternative fails here until cases()
// has a row for it. Several rows may share an index, as the two Hello rows do.
TEST(ControlMessageTable, CoversEveryVariant) {
  std::vector<bool> seen(kControlMessageVariantCount, false);
  for (const auto& c : cases()) seen[c.message.index()] = true;
  for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_TRUE(seen[i]) << "variant " << i;
}

struct BadCase {
  const char* name;
  Bytes wire;
  const char* text;
};

// The texts are compared whole, so wording, quoting and numbers are all fixed. Most rows are valid
// up to the faulty field, because an earlier fault would be reported in its place.
TEST(ControlMessageReader, FaultTexts) {
  // Limits are tested at the first value outside them: index 19 (0x13), error code 11, close
  // reason 5, tag 2. In the knock row 5120 bytes are declared and 5119 follow, one too few. For
  // UTF-8, 0xFF can never occur and is invalid, whereas 0xC3 at the end only lacks its second byte
  // and is incomplete.
  const BadCase cases[] = {
      {"index19", WireBytes().raw({0x13, 0, 0, 0}), "invalid value: integer `19`, expected variant index 0 <= i < 19"},
      {"index_max", WireBytes().le32(0xFFFFFFFF),
       "invalid value: integer `4294967295`, expected variant index 0 <= i < 19"},
      {"empty", Bytes{}, "io error: unexpected end of file"},
      {"three_bytes", Bytes{7, 0, 0}, "io error: unexpected end of file"},
      {"resume_tag_2",
       WireBytes().le32(15).blob(32, 1).blob(32, 2).blob(1184, 3).blob(64, 4).blob(5120, 3).u8(2).fill(16, 0),
       "tag for enum is not valid, found 2"},
      {"hello_tag_200", WireBytes().le32(0).u8(200), "tag for enum is not valid, found 200"},
      {"intro_tag_7", WireBytes().le32(2).blob(1, 1).u8(7), "tag for enum is not valid, found 7"},
      {"error_code_11", WireBytes().le32(9).le32(11).str("x"),
       "invalid value: integer `11`, expected variant index 0 <= i < 11"},
      {"close_reason_5", WireBytes().le32(6).fill(16, 0).le32(5),
       "invalid value: integer `5`, expected variant index 0 <= i < 5"},
      {"error_text_utf8", WireBytes().le32(9).le32(0).le64(2).raw({'a', 0xFF}),
       "string is not valid utf8: invalid utf-8 sequence of 1 bytes from index 1"},
      {"capability_utf8", WireBytes().le32(0).u8(0).le64(0).le64(1).le64(1).raw({0xC3}),
       "string is not valid utf8: incomplete utf-8 byte sequence from index 0"},
      // The first fault in reading order wins, even when a count promised more.
      {"utf8_before_eof", WireBytes().le32(1).le32(0).le64(0).le64(1000).le64(1).raw({0x80}),
       "string is not valid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"sealed_length_max", WireBytes().le32(14).le64(std::numeric_limits<std::uint64_t>::max()).fill(64, 0),
       "io error: unexpected end of file"},
      {"ask_knock_one_short", WireBytes().le32(15).blob(32, 1).blob(32, 2).blob(1184, 3).blob(64, 4).le64(5120).fill(5119, 3),
       "io error: unexpected end of file"},
      {"versions_count_huge", WireBytes().le32(0).u8(0).le64(std::uint64_t{1} << 62).le32(1).le32(2),
       "io error: unexpected end of file"},
  };
  for (const auto& c : cases) {
    auto decoded = decode_control_message(c.wire);
    ASSERT_FALSE(decoded) << c.name;
    EXPECT_EQ(decoded.error().to_string(), c.text) << c.name;
  }
}

// The variant has no fields, so its four index bytes are a complete message and nothing behind
// them may change the result.
TEST(ControlMessageReader, Message7IgnoresWhateverFollows) {
  for (const Bytes& wire : {Bytes{7, 0, 0, 0}, Bytes{7, 0, 0, 0, 0x13}, Bytes{7, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9}}) {
    auto decoded = decode_control_message(wire);
    ASSERT_TRUE(decoded);
    EXPECT_TRUE(std::holds_alternative<Message7>(*decoded));
  }
}

}  // namespace
}  // namespace morvi::protocol
