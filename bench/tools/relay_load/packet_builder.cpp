/*
 * Builds one masked WebSocket frame up front and stamps copies of it for sending. The constructor
 * lays out the data, adds the frame header and masks the result; append copies that template and
 * overwrites the changing bytes through patch. The plain payload is kept beside the masked frame
 * because the tag is computed over unmasked bytes.
 */
#include "packet_builder.hpp"

#include <cstring>

#include "wire_format.hpp"

namespace relay_load {

namespace {

constexpr std::size_t kTagAt = 1 + 18;  // in the data: after the type byte, circuit id, kind and flags
constexpr std::uint8_t kRelayKind = 1;

}  // namespace

// The payload must hold at least kStampEnd bytes, since the stamp fields are written without a
// check.
PacketBuilder::PacketBuilder(std::size_t payload_size, const std::array<std::uint8_t, 4>& mask,
                             const std::optional<Leg>& leg, std::uint32_t pair_index, std::uint8_t direction)
    : mask_(mask), leg_(leg), payload_(payload_size, 0) {
  payload_[kMessageMarkerAt] = kMessageMarker;
  for (int i = 0; i < 4; ++i) payload_[kPairIndexAt + i] = static_cast<std::uint8_t>(pair_index >> (8 * i));
  payload_[kDirectionAt] = direction;

  std::vector<std::uint8_t> data;
  if (leg_) {
    tagger_.emplace(leg_->key);
    payload_offset_ = kMorviPayloadOffset;
    data.push_back(kRelayFrame);
    data.insert(data.end(), leg_->circuit.begin(), leg_->circuit.end());
    data.push_back(kRelayKind);
    data.push_back(0);                   // flags
    data.insert(data.end(), 16, 0);      // tag, per packet
    // The length closes the header: 16 + 1 + 1 + 16 + 8 = 42 bytes, so the payload starts at 43
    // with the type byte.
    data.resize(data.size() + 8);
    put_u64(data.data() + data.size() - 8, payload_size);
  }
  data.insert(data.end(), payload_.begin(), payload_.end());
  for (std::size_t i = kSequenceAt; i < kStampEnd; ++i) data[payload_offset_ + i] = 0;  // per packet

  // A 1024-byte payload in morvi mode gives n = 1067, sent as 126 and then 0x04 0x2B.
  const std::size_t n = data.size();
  frame_.push_back(0x80 | 0x02);  // final binary frame
  if (n < 126) {
    frame_.push_back(static_cast<std::uint8_t>(0x80 | n));
  } else if (n < 65536) {
    frame_.push_back(0x80 | 126);
    frame_.push_back(static_cast<std::uint8_t>(n >> 8));
    frame_.push_back(static_cast<std::uint8_t>(n));
  } else {
    frame_.push_back(0x80 | 127);
    for (int i = 7; i >= 0; --i) frame_.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(n) >> (8 * i)));
  }
  frame_.insert(frame_.end(), mask_.begin(), mask_.end());
  body_start_ = frame_.size();
  for (std::size_t i = 0; i < n; ++i) frame_.push_back(data[i] ^ mask_[i & 3]);
}

// The mask byte follows from the position in the body, not in the field: the tag starts at 19, so
// its first byte takes mask_[3].
void PacketBuilder::patch(std::uint8_t* frame, std::size_t body_offset, const std::uint8_t* plain,
                          std::size_t n) const {
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t at = body_offset + i;
    frame[body_start_ + at] = plain[i] ^ mask_[at & 3];
  }
}

void PacketBuilder::append(std::vector<std::uint8_t>& out, std::uint64_t sequence, std::uint64_t sent_ns) {
  const std::size_t at = out.size();
  out.insert(out.end(), frame_.begin(), frame_.end());
  // Taken after the insert, which may move the buffer.
  std::uint8_t* frame = out.data() + at;
  put_u64(payload_.data() + kSequenceAt, sequence);
  put_u64(payload_.data() + kSentAtAt, sent_ns);
  patch(frame, payload_offset_ + kSequenceAt, payload_.data() + kSequenceAt, kStampEnd - kSequenceAt);
  if (tagger_) {
    const auto mac = tagger_->mac(leg_->circuit, payload_);
    patch(frame, kTagAt, mac.data(), 16);
  }
}

}  // namespace relay_load
