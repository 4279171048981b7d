#pragma once
// The load's packets. Every payload (a relay packet's payload in morvi mode, the whole binary
// message in pair-path mode) starts with the same 25 bytes, the rest is zero:
//
//   0  1  the byte 2, so that the relay takes bytes 1..16 as the message id (as for a client's
//         packets) instead of drawing a random one
//   1  4  pair index, u32 little-endian
//   5  1  direction: 0 from member a to b, 1 from b to a
//   6  3  zero
//   9  8  sequence number within the direction, u64 little-endian
//   17 8  send time, steady-clock nanoseconds, u64 little-endian
//
// A builder keeps the whole masked WebSocket frame of a packet as a template and writes only
// the changing bytes (sequence, time and, in morvi mode, the tag) into each copy, so a packet
// costs one copy of the frame and, in morvi mode, one HMAC over the payload.

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "leg.hpp"
#include "leg_tagger.hpp"

namespace relay_load {

inline constexpr std::size_t kMessageMarkerAt = 0;
inline constexpr std::uint8_t kMessageMarker = 2;
inline constexpr std::size_t kPairIndexAt = 1;
inline constexpr std::size_t kDirectionAt = 5;
inline constexpr std::size_t kSequenceAt = 9;
inline constexpr std::size_t kSentAtAt = 17;
inline constexpr std::size_t kStampEnd = 25;
// In morvi mode the payload follows the frame type byte and the 42-byte relay header.
inline constexpr std::size_t kMorviPayloadOffset = 1 + 42;

class PacketBuilder {
 public:
  // `leg` is the sender's leg in morvi mode, nothing in pair-path mode.
  PacketBuilder(std::size_t payload_size, const std::array<std::uint8_t, 4>& mask, const std::optional<Leg>& leg,
                std::uint32_t pair_index, std::uint8_t direction);

  // Appends one packet's frame to `out`.
  void append(std::vector<std::uint8_t>& out, std::uint64_t sequence, std::uint64_t sent_ns);

  std::size_t frame_size() const { return frame_.size(); }

 private:
  void patch(std::uint8_t* frame, std::size_t body_offset, const std::uint8_t* plain, std::size_t n) const;

  std::array<std::uint8_t, 4> mask_;
  std::optional<Leg> leg_;
  std::optional<LegTagger> tagger_;
  std::vector<std::uint8_t> frame_;  // masked, changing bytes zero
  std::size_t body_start_ = 0;       // where the masked data starts in the frame
  std::size_t payload_offset_ = 0;   // where the payload starts in the data
  std::vector<std::uint8_t> payload_;  // plain payload, for the tag
};

}  // namespace relay_load
