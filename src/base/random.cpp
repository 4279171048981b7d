#include "base/random.hpp"

#include <unistd.h>

#include <algorithm>

#include "base/panic.hpp"

namespace morvi {

bool try_fill_random(std::span<std::uint8_t> out) {
  // getentropy serves at most 256 bytes per call.
  std::size_t done = 0;
  while (done < out.size()) {
    std::size_t n = std::min<std::size_t>(256, out.size() - done);
    if (getentropy(out.data() + done, n) != 0) return false;
    done += n;
  }
  return true;
}

void fill_random(std::span<std::uint8_t> out, const std::string& panic_text, SourceLocation where) {
  if (!try_fill_random(out)) panic(panic_text, where);
}

}  // namespace morvi
