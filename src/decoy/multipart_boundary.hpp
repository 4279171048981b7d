#pragma once
// The process-wide counter behind multipart/byteranges boundaries.

#include <cstdint>

namespace morvi::decoy {

// The next boundary number: a process-wide counter that starts at a random value below
// 1,000,000 and goes up by one per call, so concurrent multipart answers get distinct
// boundaries. Thread-safe.
std::uint64_t next_multipart_boundary();

}  // namespace morvi::decoy
