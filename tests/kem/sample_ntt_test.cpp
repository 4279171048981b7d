// Rejection sampling from SHAKE128 when the first squeeze is too short: the longer stream,
// squeezed again from scratch, must give exactly the coefficients of one long squeeze.
// Expected values from Python's hashlib (shake_128(rho || j || i), parsed by hand per
// FIPS 203 Algorithm 7).
#include "kem/sample_ntt.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace morvi::kem {
namespace {

struct StreamCase {
  std::uint8_t rho_start, rho_step;  // rho[k] = start + step * k (mod 256)
  std::uint8_t j, i;
  std::size_t bytes_needed;  // stream bytes consumed to reach 256 coefficients
  std::array<std::uint16_t, 4> first, last;
};

const StreamCase kStreamCases[] = {
    {0, 1, 0, 0, 474, {481, 1919, 1434, 2359}, {1926, 2513, 2367, 3216}},
    {12, 1, 0, 2, 507, {666, 1412, 2646, 278}, {439, 208, 557, 1081}},  // more than 3 blocks
    {0xA5, 37, 2, 1, 465, {1805, 1058, 170, 619}, {2459, 2902, 2329, 2410}},
};

// Budgets of one triple (several recomputes), one block, three blocks, one triple short of
// the stream's need, and exactly its need, against the full budget.
TEST(SampleNtt, ShortBudgetsGiveTheCoefficientsOfTheFullStream) {
  Sha3Context sha3;
  for (const auto& c : kStreamCases) {
    ByteArray<32> rho;
    for (std::size_t k = 0; k < rho.size(); ++k) rho[k] = static_cast<std::uint8_t>(c.rho_start + c.rho_step * k);
    SCOPED_TRACE("rho[0] " + std::to_string(c.rho_start) + " j " + std::to_string(c.j) + " i " + std::to_string(c.i));

    NttPolynomial full{};
    sample_ntt(sha3, rho, c.j, c.i, full);
    EXPECT_TRUE(std::equal(c.first.begin(), c.first.end(), full.begin()));
    EXPECT_TRUE(std::equal(c.last.begin(), c.last.end(), full.end() - 4));

    for (std::size_t budget : {std::size_t{3}, std::size_t{168}, std::size_t{504}, c.bytes_needed - 3, c.bytes_needed}) {
      SCOPED_TRACE("budget " + std::to_string(budget));
      NttPolynomial sampled{};
      sampled.fill(0xFFFF);
      sample_ntt(sha3, rho, c.j, c.i, sampled, budget);
      EXPECT_EQ(sampled, full);
    }
  }
  EXPECT_FALSE(sha3.failed());
}

}  // namespace
}  // namespace morvi::kem
