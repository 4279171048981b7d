#pragma once
// The frame types and little-endian fields the load client writes and reads.

#include <cstdint>

namespace relay_load {

inline constexpr std::uint8_t kRelayFrame = 0x02;
inline constexpr std::uint8_t kControlFrame = 0x03;
inline constexpr std::uint8_t kKeepaliveFrame = 0x04;

inline void put_u64(std::uint8_t* at, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) at[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

inline std::uint32_t get_u32(const std::uint8_t* p) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

inline std::uint64_t get_u64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

}  // namespace relay_load
