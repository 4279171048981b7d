#pragma once
// Test helper: a client's masked WebSocket frames built by hand (header with the mask key,
// payload XORed with it), independent of the frame code under test.

#include <cstdint>
#include <initializer_list>

#include "base/bytes.hpp"

namespace morvi::testing {

// One frame: `first` is the first header byte (FIN and opcode); payloads up to 65535 bytes.
inline Bytes client_frame(std::uint8_t first, const Bytes& payload, ByteArray<4> mask = {0x11, 0x22, 0x33, 0x44}) {
  Bytes out = {first};
  if (payload.size() < 126) {
    out.push_back(static_cast<std::uint8_t>(0x80 | payload.size()));
  } else {
    out.push_back(0xFE);
    out.push_back(static_cast<std::uint8_t>(payload.size() >> 8));
    out.push_back(static_cast<std::uint8_t>(payload.size()));
  }
  out.insert(out.end(), mask.begin(), mask.end());
  for (std::size_t i = 0; i < payload.size(); ++i) out.push_back(payload[i] ^ mask[i % 4]);
  return out;
}

inline Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace morvi::testing
