/*
 * Holds written chunks until the client has acknowledged them and, at a cut, parses them back into
 * the frames it did not get in whole. Every position is a count of bytes written, so chunk ends,
 * note ends and acknowledgements compare directly. Chunks and notes must each be added in rising
 * order of end, since release pops both from the front and take matches notes to frames in one
 * forward pass.
 */
#include "sessions/sent_frames.hpp"

#include <variant>

#include "protocol/control_message.hpp"
#include "protocol/unified_frame.hpp"
#include "websocket/ws_frame.hpp"

namespace morvi::sessions {

namespace {

// Index of SealedDelivery among the ControlMessage alternatives, compared with the number in a
// control frame's bytes 1 to 4; the assertion stops the build if the alternatives are reordered.
constexpr std::uint32_t kSealedDelivery = 14;
static_assert(std::is_same_v<std::variant_alternative_t<kSealedDelivery, protocol::ControlMessage>,
                             protocol::control::SealedDelivery>);

}  // namespace

bool SentFrames::worth_keeping(protocol::WsMessageKind kind, ByteView head) {
  if (kind != protocol::WsMessageKind::Binary || head.empty()) return false;
  if (head[0] == protocol::kFrameRelay) return true;
  if (head[0] != protocol::kFrameControl || head.size() < 5) return false;
  // Little-endian: 0E 00 00 00 reads as 14.
  const std::uint32_t variant = std::uint32_t{head[1]} | std::uint32_t{head[2]} << 8 | std::uint32_t{head[3]} << 16 |
                                std::uint32_t{head[4]} << 24;
  return variant == kSealedDelivery;
}

void SentFrames::note(std::uint64_t end, std::optional<std::uint64_t> origin_time,
                      std::shared_ptr<OfflineHold> offline_hold) {
  notes_.push_back(Note{end, origin_time, std::move(offline_hold)});
}

void SentFrames::release(std::uint64_t acknowledged, FrameChunkPool& pool) {
  release_with(acknowledged, pool, &FrameChunkPool::give_back);
}

void SentFrames::release_quiet(std::uint64_t acknowledged, FrameChunkPool& pool) {
  release_with(acknowledged, pool, &FrameChunkPool::give_back_quiet);
}

void SentFrames::release_with(std::uint64_t acknowledged, FrameChunkPool& pool,
                              void (FrameChunkPool::*give_back)(FrameChunk*)) {
  // A chunk ending at 5000 stays whole at 4999 acknowledged, even if most of its frames have
  // arrived; take_from skips those later. Notes go by their own frame's end, so often before their
  // chunk.
  while (!chunks_.empty() && chunks_.front().end <= acknowledged) {
    (pool.*give_back)(chunks_.front().chunk);
    chunks_.drop_front();
  }
  while (!notes_.empty() && notes_.front().end <= acknowledged) notes_.pop_front();
}

void SentFrames::take_from(const FrameChunk& chunk, std::uint32_t size, std::uint64_t base,
                           std::uint64_t acknowledged, std::vector<SentFrame>& out) {
  const std::uint8_t* bytes = chunk.data();
  std::uint32_t pos = 0;
  while (pos < size) {
    const auto f = websocket::read_written_frame_header(ByteView(bytes + pos, size - pos));
    // Cannot happen: the outbox wrote whole frames.
    if (!f || size - pos - f->header_len < f->payload_len) return;
    const std::uint8_t* payload = bytes + pos + f->header_len;
    pos += static_cast<std::uint32_t>(f->header_len + f->payload_len);
    const std::uint64_t end = base + pos;
    // A frame acknowledged only in part is still taken whole: with base 1000, a 4-byte header and
    // a 200-byte payload, it ends at 1204 and is kept at 1203 acknowledged, skipped at 1204.
    if (end <= acknowledged || f->masked || f->opcode != websocket::ws_opcode::kBinary ||
        !worth_keeping(protocol::WsMessageKind::Binary,
                       ByteView(payload, std::min<std::uint64_t>(f->payload_len, 5)))) {
      continue;
    }
    SentFrame& sent = out.emplace_back();
    sent.message = protocol::WsMessage::binary(Bytes(payload, payload + f->payload_len));
    sent.end = end;
    while (!notes_.empty() && notes_.front().end < end) notes_.pop_front();
    // Only an exact end matches; a later note stays queued for its own frame.
    if (!notes_.empty() && notes_.front().end == end) {
      sent.origin_time = notes_.front().origin_time;
      sent.offline_hold = std::move(notes_.front().offline_hold);
      notes_.pop_front();
    }
  }
}

std::vector<SentFrame> SentFrames::take(std::uint64_t acknowledged, const FrameChunk* reading, std::uint32_t whole,
                                        std::uint64_t reading_base, FrameChunkPool& pool) {
  release(acknowledged, pool);
  std::vector<SentFrame> out;
  for (std::size_t i = 0; i < chunks_.size(); ++i) {
    const Adopted& adopted = chunks_[i];
    // The base is worked back from the end: 1200 bytes used and an end of 5000 put byte 0 at 3800.
    take_from(*adopted.chunk, adopted.chunk->used, adopted.end - adopted.chunk->used, acknowledged, out);
  }
  // Read last because its frames follow those of the handed over chunks, and the notes are
  // consumed in that order.
  if (reading != nullptr && reading->keeps) take_from(*reading, whole, reading_base, acknowledged, out);
  clear(pool);
  return out;
}

void SentFrames::clear(FrameChunkPool& pool) {
  while (!chunks_.empty()) {
    pool.give_back(chunks_.front().chunk);
    chunks_.drop_front();
  }
  notes_.clear();
}

void SentFrames::release_storage() {
  if (!chunks_.empty() || !notes_.empty()) return;
  chunks_.release();
  notes_.release();
}

}  // namespace morvi::sessions
