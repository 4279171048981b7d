#pragma once
// SampleNTT of ML-KEM (FIPS 203, Algorithm 7): a polynomial in the NTT domain drawn from
// SHAKE128(rho || j || i) by rejection. Each 3 bytes give two 12-bit candidates; those below
// q = 3329 are kept in order until there are 256. Which ones are rejected depends only on the
// public seed rho.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "kem/sha3.hpp"

namespace morvi::kem {

using NttPolynomial = std::array<std::uint16_t, 256>;

// Four SHAKE128 blocks: 448 candidates, of which fewer than 256 are accepted with a
// probability of about 2.2e-32, so the recompute below practically never runs. Three blocks
// would fail for one polynomial in 120; a fifth block (2.3e-79) costs one more permutation
// per polynomial, nine per operation, for no practical gain.
inline constexpr std::size_t kSampleNttStreamBytes = 672;

// OpenSSL 3.0 cannot squeeze further once it has squeezed, so the stream is squeezed to
// `budget` bytes at once (at most kSampleNttStreamBytes). When those hold fewer than 256
// accepted candidates, it is squeezed again from scratch, twice as long each time; the
// stream's prefix does not change with its length, so the result equals that of a sampler
// that squeezes block by block. `budget` exists for tests of that path. On failure, `sha3`
// is marked failed.
void sample_ntt(Sha3Context& sha3, std::span<const std::uint8_t, 32> rho, std::uint8_t j, std::uint8_t i,
                NttPolynomial& out, std::size_t budget = kSampleNttStreamBytes) noexcept;

}  // namespace morvi::kem
