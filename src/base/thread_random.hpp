#pragma once
// Random bytes for values drawn on every packet (the message ids of acknowledgements): a
// ChaCha20 generator per thread, keyed from the operating system once per thread, so that no
// draw costs a system call. After each refill the generator re-keys itself from its own
// output first, so a later state never reveals earlier output. Anything secret (keys, seeds,
// challenges) still comes straight from the operating system (random.hpp).

#include <span>

#include "base/bytes.hpp"

namespace morvi {

// Fills `out`. The first draw on a thread takes its key from getentropy; a failing source
// panics with "OS randomness unavailable".
void fill_thread_random(std::span<std::uint8_t> out);

}  // namespace morvi
