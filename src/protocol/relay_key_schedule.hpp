#pragma once
// A relay key made ready for tagging: HMAC-SHA-256 with the key's two pad blocks absorbed once,
// so that tagging a packet hashes only the packet (its circuit id and payload). A circuit leg
// keeps the schedule of each member's key for its whole life.

#include <array>
#include <cstdint>

#include "base/bytes.hpp"

namespace morvi::protocol {

using RelayKey = ByteArray<32>;

class RelayKeySchedule {
 public:
  // An empty schedule: ready() is false.
  RelayKeySchedule() = default;
  explicit RelayKeySchedule(const RelayKey& key);
  ~RelayKeySchedule();
  RelayKeySchedule(const RelayKeySchedule&) = default;
  RelayKeySchedule& operator=(const RelayKeySchedule&) = default;

  bool ready() const { return ready_; }
  // HMAC-SHA-256 over the 16 circuit-id bytes followed by the payload.
  ByteArray<32> tag(const ByteArray<16>& circuit_id, ByteView payload) const;

  // Room for one SHA-256 state of the library's (checked where it is defined).
  static constexpr std::size_t kStateSize = 112;

 private:
  alignas(16) std::array<std::uint8_t, kStateSize> inner_{};
  alignas(16) std::array<std::uint8_t, kStateSize> outer_{};
  bool ready_ = false;
};

}  // namespace morvi::protocol
