// SHA3-256/512 and SHAKE128/256 through one reused OpenSSL context, against Python hashlib's
// outputs (tests/data/sha3-vectors.txt, made by make_sha3_vectors.py) for message lengths
// around every rate boundary.
#include "kem/sha3.hpp"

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
  std::ifstream in(std::string(MORVI_TEST_DATA) + "/sha3-vectors.txt");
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

// One context serves all four functions in turn, as in an ML-KEM operation, and a message
// given in three uneven pieces hashes as the whole.
TEST(Sha3Context, EveryFunctionMatchesHashlibWithPiecesAndReuse) {
  auto vectors = load_vectors();
  ASSERT_EQ(vectors.size(), 17u);
  Sha3Context sha3;
  for (const auto& v : vectors) {
    SCOPED_TRACE("length " + std::to_string(v.length));
    const Bytes m = message(v.length);
    const ByteView whole(m);
    const std::size_t cut1 = v.length / 3, cut2 = v.length - v.length / 5;
    const auto a = whole.first(cut1), b = whole.subspan(cut1, cut2 - cut1), c = whole.subspan(cut2);
    ByteArray<32> h256;
    ByteArray<64> h512;
    Bytes out128(500), out256(300);
    sha3.sha3_256({a, b, c}, h256);
    sha3.shake128({a, b, c}, out128);
    sha3.sha3_512({whole}, h512);
    sha3.shake256({a, b, c}, out256);
    EXPECT_EQ(to_hex(h256), v.sha3_256);
    EXPECT_EQ(to_hex(h512), v.sha3_512);
    EXPECT_EQ(to_hex(out128), v.shake128);
    EXPECT_EQ(to_hex(out256), v.shake256);
  }
  EXPECT_FALSE(sha3.failed());
}

// A SHAKE output of any length is the prefix of a longer one: rejection sampling relies on it
// when it squeezes a longer stream again from scratch.
TEST(Sha3Context, ShorterShakeOutputsArePrefixes) {
  const Vector v = load_vectors().at(4);  // 72 bytes
  const Bytes m = message(v.length);
  Sha3Context sha3;
  for (std::size_t n : {1u, 3u, 167u, 168u, 169u, 336u, 499u}) {
    SCOPED_TRACE("output " + std::to_string(n));
    Bytes out(n);
    sha3.shake128({m}, out);
    EXPECT_EQ(to_hex(out), v.shake128.substr(0, 2 * n));
  }
}

}  // namespace
}  // namespace morvi::kem
