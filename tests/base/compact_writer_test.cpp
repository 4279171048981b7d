// The compact writer: byte order and widths against hand-built bytes, and exact sizing.
#include <gtest/gtest.h>

#include "base/compact_writer.hpp"
#include "tests/support/wire_bytes.hpp"

namespace morvi::compact {
namespace {

TEST(CompactWriter, WritesEveryShapeBehindPrefix) {
  const ByteArray<16> id = test::filled_array<16>(0x5A);
  const std::optional<Bytes> none;
  const std::optional<Bytes> some = Bytes{1, 2};
  // The prefix is the last argument but comes first in the output, ahead of everything the lambda
  // writes.
  Bytes out = encode_exact(
      [&](auto& s) {
        s.variant_index(3);
        s.u8(0xFE);
        s.u32(0x01020304);
        s.u64(0x1122334455667788ull);
        s.string("abc");
        write_bincode_id16(s, id);
        write_bincode_optional_bytes(s, none);
        write_bincode_optional_bytes(s, some);
        s.count(0);
      },
      Bytes{0x03});
  // The 16-byte id has no length in front. An absent optional is a lone 0; a present one is a 1, a
  // 64-bit length and the bytes. The closing eight zeros are count(0).
  Bytes expected = test::WireBytes()
                       .u8(0x03)
                       .raw({3, 0, 0, 0})
                       .u8(0xFE)
                       .raw({4, 3, 2, 1})
                       .raw({0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11})
                       .raw({3, 0, 0, 0, 0, 0, 0, 0, 'a', 'b', 'c'})
                       .fill(16, 0x5A)
                       .u8(0)
                       .raw({1, 2, 0, 0, 0, 0, 0, 0, 0, 1, 2})
                       .fill(8, 0);
  EXPECT_EQ(out, expected);
  // Equal capacity and size show that the buffer has no spare room, which a buffer grown by
  // repeated appending would usually have.
  EXPECT_EQ(out.capacity(), out.size());
}

}  // namespace
}  // namespace morvi::compact
