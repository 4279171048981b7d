/*
 * Draws the 256 coefficients of an NTT-domain polynomial from a SHAKE128 stream, keeping 12-bit
 * candidates below 3329. A stack buffer normally suffices; otherwise the whole stream is computed
 * again into a longer heap buffer and filtering restarts at the first coefficient.
 */
#include "kem/sample_ntt.hpp"

#include <algorithm>
#include <memory>
#include <new>

namespace morvi::kem {
namespace {

constexpr std::uint16_t kModulus = 3329;
constexpr std::size_t kShake128BlockBytes = 168;

// Fills `out` from the candidates of `stream`; returns how many coefficients it filled.
std::size_t take_candidates(ByteView stream, NttPolynomial& out) {
  std::size_t count = 0;
  for (std::size_t k = 0; k + 3 <= stream.size() && count < out.size(); k += 3) {
    const auto d1 = static_cast<std::uint16_t>(stream[k] | ((stream[k + 1] & 0x0F) << 8));
    const auto d2 = static_cast<std::uint16_t>((stream[k + 1] >> 4) | (stream[k + 2] << 4));
    if (d1 < kModulus) out[count++] = d1;
    // The count is tested again because d1 may just have filled the last slot.
    if (d2 < kModulus && count < out.size()) out[count++] = d2;
  }
  return count;
}

}  // namespace

void sample_ntt(Sha3Context& sha3, std::span<const std::uint8_t, 32> rho, std::uint8_t j, std::uint8_t i,
                NttPolynomial& out, std::size_t budget) noexcept {
  const std::uint8_t indices[2] = {j, i};
  std::array<std::uint8_t, kSampleNttStreamBytes> stream;
  const std::span<std::uint8_t> first = std::span(stream).first(std::min(budget, stream.size()));
  sha3.shake128({rho, indices}, first);
  if (take_candidates(first, out) == out.size()) return;

  // A failed context yields zeros, which are all accepted, so the loop still ends.
  for (std::size_t size = 2 * std::max(first.size(), kShake128BlockBytes);; size *= 2) {
    std::unique_ptr<std::uint8_t[]> longer(new (std::nothrow) std::uint8_t[size]);
    if (!longer) {
      // With noexcept and no return value, the sticky flag is the only way to report this to the
      // caller.
      sha3.mark_failed();
      out.fill(0);
      return;
    }
    const std::span<std::uint8_t> squeezed(longer.get(), size);
    sha3.shake128({rho, indices}, squeezed);
    if (take_candidates(squeezed, out) == out.size()) return;
  }
}

}  // namespace morvi::kem
