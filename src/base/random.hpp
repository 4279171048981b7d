#pragma once
// Random bytes from the operating system (getentropy), read 256 bytes ahead per thread and
// handed out once each. A failing random source is a panic with the caller's text: nothing
// secret may ever be drawn from a weaker source.

#include "base/source_location.hpp"
#include <string>

#include "base/bytes.hpp"

namespace morvi {

// Fills `out`; false when the operating system refuses.
bool try_fill_random(std::span<std::uint8_t> out);

// Fills `out` or panics with `panic_text` ("OS randomness unavailable" by default).
void fill_random(std::span<std::uint8_t> out, const std::string& panic_text = "OS randomness unavailable",
                 SourceLocation where = SourceLocation::current());

template <std::size_t N>
ByteArray<N> random_array(const std::string& panic_text = "OS randomness unavailable",
                          SourceLocation where = SourceLocation::current()) {
  ByteArray<N> out{};
  fill_random(out, panic_text, where);
  return out;
}

}  // namespace morvi
