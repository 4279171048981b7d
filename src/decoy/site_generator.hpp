#pragma once
// Renders the decoy site from its 32-byte seed. Pure and deterministic: one seed gives the
// same five files, kind and modification time in every process on every machine.

#include "base/bytes.hpp"
#include "decoy/decoy_site.hpp"

namespace morvi::decoy {

inline constexpr std::uint64_t kDecoyMtimeBase = 1'700'000'000;
inline constexpr std::uint64_t kDecoyMtimeSpan = 60'000'001;  // mtime = base + draw % span
inline constexpr std::uint64_t kDecoyYearBase = 2022;

// No input is refused; fails only when memory runs out.
DecoySite render_decoy_site(const ByteArray<32>& seed);

}  // namespace morvi::decoy
