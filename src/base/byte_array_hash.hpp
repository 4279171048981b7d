#pragma once
// ByteArrayHash: std::hash-like hashing of fixed-size byte keys (tags, ids) for unordered and
// sharded maps. Every byte takes part, so keys that share a prefix still spread.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "base/bytes.hpp"

namespace morvi {

struct ByteArrayHash {
  template <std::size_t N>
  std::size_t operator()(const ByteArray<N>& key) const noexcept {
    std::uint64_t h = 0xcbf29ce484222325ULL ^ N;
    std::size_t i = 0;
    for (; i + 8 <= N; i += 8) {
      std::uint64_t word;
      std::memcpy(&word, key.data() + i, 8);
      h = (h ^ word) * 0x100000001b3ULL;
      h ^= h >> 29;
    }
    for (; i < N; ++i) {
      h = (h ^ key[i]) * 0x100000001b3ULL;
    }
    h ^= h >> 32;
    return static_cast<std::size_t>(h);
  }
};

}  // namespace morvi
