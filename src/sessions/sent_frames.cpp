#include "sessions/sent_frames.hpp"

#include <variant>

#include "protocol/control_message.hpp"
#include "protocol/unified_frame.hpp"

namespace morvi::sessions {

namespace {

constexpr std::uint32_t kSealedDelivery = 14;
static_assert(std::is_same_v<std::variant_alternative_t<kSealedDelivery, protocol::ControlMessage>,
                             protocol::control::SealedDelivery>);

}  // namespace

bool SentFrames::worth_keeping(protocol::WsMessageKind kind, ByteView head) {
  if (kind != protocol::WsMessageKind::Binary || head.empty()) return false;
  if (head[0] == protocol::kFrameRelay) return true;
  if (head[0] != protocol::kFrameControl || head.size() < 5) return false;
  const std::uint32_t variant = std::uint32_t{head[1]} | std::uint32_t{head[2]} << 8 | std::uint32_t{head[3]} << 16 |
                                std::uint32_t{head[4]} << 24;
  return variant == kSealedDelivery;
}

void SentFrames::add(FrameChunk* chunk, Frame frame, std::uint64_t end) {
  frames_.push_back(Kept{chunk, std::move(frame), end});
}

void SentFrames::give_back_unneeded(FrameChunkPool& pool) {
  // Chunks and kept frames are in the same order: a handed-over chunk older than the chunk of
  // the oldest kept frame holds none.
  while (!chunks_.empty() && (frames_.empty() || frames_.front().chunk != chunks_.front())) {
    pool.give_back(chunks_.front());
    chunks_.pop_front();
  }
}

void SentFrames::release(std::uint64_t acknowledged, FrameChunkPool& pool) {
  while (!frames_.empty() && frames_.front().end <= acknowledged) frames_.pop_front();
  give_back_unneeded(pool);
}

std::vector<SentFrame> SentFrames::take(std::uint64_t acknowledged, FrameChunkPool& pool) {
  release(acknowledged, pool);
  std::vector<SentFrame> out;
  out.reserve(frames_.size());
  for (std::size_t i = 0; i < frames_.size(); ++i) {
    Kept& kept = frames_[i];
    const std::uint8_t* bytes = kept.chunk->data() + kept.frame.pos;
    SentFrame& sent = out.emplace_back();
    sent.message.kind = kept.frame.kind;
    sent.message.data.assign(bytes + kept.frame.header_bytes, bytes + kept.frame.wire_bytes);
    sent.origin_time = kept.frame.origin_time;
    sent.offline_hold = std::move(kept.frame.offline_hold);
    sent.end = kept.end;
  }
  clear(pool);
  return out;
}

void SentFrames::release_storage() {
  if (!frames_.empty() || !chunks_.empty()) return;
  frames_.release();
  chunks_.release();
}

void SentFrames::clear(FrameChunkPool& pool) {
  frames_.clear();
  give_back_unneeded(pool);
}

}  // namespace morvi::sessions
