#include "base/random.hpp"

#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "base/panic.hpp"

namespace morvi {

namespace {

// getentropy serves at most this much per call.
constexpr std::size_t kEntropyCall = 256;

// Bytes the operating system gave this thread ahead of need, so that the few dozen random
// bytes a connection draws (its id, challenges, message ids, circuit keys) cost one system
// call per few connections instead of one per draw. Bytes are handed out once and wiped as
// they go; what is left is wiped when the thread ends.
class EntropyReserve {
 public:
  ~EntropyReserve() { sodium_memzero(bytes_.data(), bytes_.size()); }

  bool take(std::span<std::uint8_t> out) {
    if (out.size() > bytes_.size()) return fill_directly(out);
    if (left_ < out.size()) {
      if (getentropy(bytes_.data(), bytes_.size()) != 0) return false;
      left_ = bytes_.size();
    }
    std::uint8_t* from = bytes_.data() + (bytes_.size() - left_);
    std::memcpy(out.data(), from, out.size());
    sodium_memzero(from, out.size());
    left_ -= out.size();
    return true;
  }

 private:
  static bool fill_directly(std::span<std::uint8_t> out) {
    for (std::size_t done = 0; done < out.size();) {
      const std::size_t n = std::min(kEntropyCall, out.size() - done);
      if (getentropy(out.data() + done, n) != 0) return false;
      done += n;
    }
    return true;
  }

  std::array<std::uint8_t, kEntropyCall> bytes_{};
  std::size_t left_ = 0;
};

}  // namespace

bool try_fill_random(std::span<std::uint8_t> out) {
  thread_local EntropyReserve reserve;
  return reserve.take(out);
}

void fill_random(std::span<std::uint8_t> out, const std::string& panic_text, SourceLocation where) {
  if (!try_fill_random(out)) panic(panic_text, where);
}

}  // namespace morvi
