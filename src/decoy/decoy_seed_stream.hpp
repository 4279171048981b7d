#pragma once
// The deterministic source of every choice the site generator makes. Block i is SHA-256 of
// the 32-byte seed followed by i as 8 big-endian octets; a draw is the next 8 octets of the
// current block read big-endian, and a block with fewer than 8 octets left is replaced by
// the next one. Four draws per block.

#include <cstdint>

#include "base/bytes.hpp"

namespace morvi::decoy {

class DecoySeedStream {
 public:
  explicit DecoySeedStream(const ByteArray<32>& seed);

  std::uint64_t draw();
  // The value of one draw modulo n (n > 0).
  std::uint64_t draw_mod(std::uint64_t n) { return draw() % n; }

 private:
  void next_block();

  ByteArray<32> seed_;
  std::uint64_t counter_ = 0;
  ByteArray<32> block_{};
  std::size_t offset_ = 32;  // forces block 0 on the first draw
};

}  // namespace morvi::decoy
