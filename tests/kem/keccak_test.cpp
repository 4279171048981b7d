// SHA3-256/512 and SHAKE128/256 against Python hashlib's outputs (tests/data/keccak-vectors.txt,
// made by make_keccak_vectors.py) for message lengths around every rate boundary.
#include "kem/keccak.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/hex.hpp"
#include "tests/support/test_paths.hpp"

namespace morvi::kem {
namespace {

struct Vector {
  std::size_t length;
  std::string sha3_256, sha3_512, shake128, shake256;
};

std::vector<Vector> load_vectors() {
  std::ifstream in(std::string(MORVI_TEST_DATA) + "/keccak-vectors.txt");
  std::vector<Vector> out;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    Vector v;
    fields >> v.length >> v.sha3_256 >> v.sha3_512 >> v.shake128 >> v.shake256;
    out.push_back(v);
  }
  return out;
}

Bytes message(std::size_t n) {
  Bytes m(n);
  for (std::size_t i = 0; i < n; ++i) m[i] = static_cast<std::uint8_t>(i * 31 + 7);
  return m;
}

TEST(Keccak, OneShotFunctionsMatchHashlib) {
  auto vectors = load_vectors();
  ASSERT_EQ(vectors.size(), 17u);
  for (const auto& v : vectors) {
    SCOPED_TRACE("length " + std::to_string(v.length));
    Bytes m = message(v.length);
    EXPECT_EQ(to_hex(sha3_256(m)), v.sha3_256);
    EXPECT_EQ(to_hex(sha3_512(m)), v.sha3_512);
    Bytes out128(500), out256(300);
    shake128(m, out128);
    shake256(m, out256);
    EXPECT_EQ(to_hex(out128), v.shake128);
    EXPECT_EQ(to_hex(out256), v.shake256);
  }
}

// Absorbing in uneven pieces and squeezing in uneven pieces gives the same stream: ML-KEM
// relies on both (concatenated inputs, block-wise squeezing in rejection sampling).
TEST(Keccak, IncrementalAbsorbAndSqueezeMatchHashlib) {
  for (const auto& v : load_vectors()) {
    SCOPED_TRACE("length " + std::to_string(v.length));
    Bytes m = message(v.length);
    Shake128 x;
    Sha3_512 h;
    for (std::size_t pos = 0, step = 1; pos < m.size(); pos += step, step = step * 2 + 1) {
      ByteView piece = ByteView(m).subspan(pos, std::min(step, m.size() - pos));
      x.absorb(piece);
      h.absorb(piece);
    }
    Bytes out(500);
    for (std::size_t pos = 0, step = 5; pos < out.size(); pos += step, step += 37) {
      x.squeeze(std::span(out).subspan(pos, std::min(step, out.size() - pos)));
    }
    EXPECT_EQ(to_hex(out), v.shake128);
    EXPECT_EQ(to_hex(h.finish()), v.sha3_512);
  }
}

}  // namespace
}  // namespace morvi::kem
