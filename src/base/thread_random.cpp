/*
 * Serves random bytes from a buffered ChaCha20 stream owned by the calling thread, so no lock is
 * needed. fill hands out the unread tail of block_ and calls refill when it runs dry; the
 * generator wipes its key and buffer when it is destroyed.
 */
#include "base/thread_random.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "base/random.hpp"

namespace morvi {

namespace {

class ThreadGenerator {
 public:
  ThreadGenerator() { fill_random(key_); }
  ~ThreadGenerator() {
    sodium_memzero(key_.data(), key_.size());
    sodium_memzero(block_.data(), block_.size());
  }
  ThreadGenerator(const ThreadGenerator&) = delete;
  ThreadGenerator& operator=(const ThreadGenerator&) = delete;

  void fill(std::span<std::uint8_t> out) {
    while (!out.empty()) {
      // used_ starts at kOutput, so the first draw refills. With 470 bytes used, a 20-byte request
      // takes 10, refills and takes 10 more.
      if (used_ == block_.size()) refill();
      const std::size_t n = std::min(out.size(), block_.size() - used_);
      std::memcpy(out.data(), block_.data() + used_, n);
      // Bytes handed out are not kept.
      sodium_memzero(block_.data() + used_, n);
      used_ += n;
      out = out.subspan(n);
    }
  }

 private:
  void refill() {
    // The nonce can stay constant because each key makes one 512-byte stream, whose first 32 bytes
    // then replace it.
    static constexpr std::array<std::uint8_t, crypto_stream_chacha20_NONCEBYTES> kNonce{};
    std::array<std::uint8_t, 32 + kOutput> stream{};
    crypto_stream_chacha20(stream.data(), stream.size(), kNonce.data(), key_.data());
    std::memcpy(key_.data(), stream.data(), key_.size());
    std::memcpy(block_.data(), stream.data() + key_.size(), kOutput);
    sodium_memzero(stream.data(), stream.size());
    used_ = 0;
  }

  static constexpr std::size_t kOutput = 480;
  std::array<std::uint8_t, crypto_stream_chacha20_KEYBYTES> key_{};
  std::array<std::uint8_t, kOutput> block_{};
  std::size_t used_ = kOutput;
};

}  // namespace

void fill_thread_random(std::span<std::uint8_t> out) {
  thread_local ThreadGenerator generator;
  generator.fill(out);
}

}  // namespace morvi
