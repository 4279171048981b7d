// UUID v4 formatting against hand-set bits.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "base/uuid.hpp"

namespace morvi {
namespace {

// Formats fixed byte patterns to show which bits are overwritten, then checks the shape and
// distinctness of generated ids.
TEST(Uuid, SetsVersionAndVariantBitsAndFormats) {
  ByteArray<16> counting{};
  for (std::size_t i = 0; i < 16; ++i) counting[i] = static_cast<std::uint8_t>(i);
  // Only two bytes change: byte 6 goes from 06 to 46 for the version, and byte 8 from 08 to 88 for
  // the variant.
  EXPECT_EQ(format_uuid_v4(counting), "00010203-0405-4607-8809-0a0b0c0d0e0f");
  EXPECT_EQ(format_uuid_v4(ByteArray<16>{}), "00000000-0000-4000-8000-000000000000");
  ByteArray<16> ones{};
  ones.fill(0xff);
  EXPECT_EQ(format_uuid_v4(ones), "ffffffff-ffff-4fff-bfff-ffffffffffff");
}

TEST(Uuid, RandomIdsHaveTheVersion4Form) {
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    const std::string id = new_uuid_v4();
    EXPECT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(id);
  }
  // A repeated id would collapse in the set and leave fewer than 64.
  EXPECT_EQ(seen.size(), 64u);
}

}  // namespace
}  // namespace morvi
