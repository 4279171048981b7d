// The load client's relay tag: HMAC-SHA-256 from precomputed pad states, checked against the
// test vectors of RFC 4231, with the message split between the two inputs at varying points.
#include "leg_tagger.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/hex.hpp"

namespace relay_load {
namespace {

morvi::Bytes bytes_of(const std::string& text) { return morvi::Bytes(text.begin(), text.end()); }

struct Rfc4231Case {
  const char* name;
  morvi::Bytes key;
  morvi::Bytes data;
  std::size_t split;  // data[0, split) as the first input, the rest as the second
  const char* mac_hex;
};

TEST(LegTagger, MatchesRfc4231) {
  const Rfc4231Case cases[] = {
      {"case 1", morvi::Bytes(20, 0x0b), bytes_of("Hi There"), 8,
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"case 2", bytes_of("Jefe"), bytes_of("what do ya want for nothing?"), 16,
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"case 3", morvi::Bytes(20, 0xaa), morvi::Bytes(50, 0xdd), 0,
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {"case 4", *morvi::from_hex("0102030405060708090a0b0c0d0e0f10111213141516171819"), morvi::Bytes(50, 0xcd), 16,
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
  };
  for (const Rfc4231Case& c : cases) {
    const LegTagger tagger(c.key);
    const morvi::ByteView data(c.data);
    const auto mac = tagger.mac(data.first(c.split), data.subspan(c.split));
    EXPECT_EQ(morvi::to_hex(mac), c.mac_hex) << c.name;
    // The pad states are copied, not consumed: the same tagger gives the same value again.
    EXPECT_EQ(morvi::to_hex(tagger.mac(data.first(c.split), data.subspan(c.split))), c.mac_hex) << c.name;
  }
}

}  // namespace
}  // namespace relay_load
