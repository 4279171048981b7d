#pragma once
// The frames a connection's writer has handed to the socket that its client may not have
// acknowledged yet. A socket closed while it still holds some of them cannot be relied on to
// deliver them (a client that was cut does not know it, and whatever it sends resets the
// socket), so when the connection is cut those its client never got in whole go to the
// offline store. Only frames the store can take are kept: relay packets and sealed
// deliveries.
//
// Their bytes stay where they were queued, in the outbox's chunks: a chunk goes back to the
// pool once no kept frame lies in it. So keeping them copies nothing and allocates nothing
// per frame; it only delays the return of chunks, by as much as the client has not
// acknowledged. The writer's side of the outbox uses it, without a lock.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "base/bytes.hpp"
#include "base/fifo_ring.hpp"
#include "protocol/ws_message.hpp"
#include "sessions/frame_chunks.hpp"
#include "sessions/offline_hold.hpp"

namespace morvi::sessions {

// A kept frame taken out at a cut: its message, the time of its first offline store when it
// was a stored item, its place under the offline caps, and where it ends.
struct SentFrame {
  protocol::WsMessage message;
  std::optional<std::uint64_t> origin_time;
  std::shared_ptr<OfflineHold> offline_hold;
  std::uint64_t end = 0;  // the count of bytes written (the transport's) at its last byte
};

class SentFrames {
 public:
  SentFrames() = default;
  SentFrames(const SentFrames&) = delete;
  SentFrames& operator=(const SentFrames&) = delete;

  // A Binary frame whose payload starts with `head` (at least its first 5 bytes when it has
  // them) that the offline store could take: a relay packet or a SealedDelivery.
  static bool worth_keeping(protocol::WsMessageKind kind, ByteView head);

  // A frame fully written, its bytes at `pos` in `chunk` (header first), ending at `end`.
  // Its offline hold now lasts until the frame is acknowledged or taken.
  struct Frame {
    std::uint32_t pos = 0;
    std::uint32_t wire_bytes = 0;
    std::uint16_t header_bytes = 0;
    protocol::WsMessageKind kind = protocol::WsMessageKind::Binary;
    std::optional<std::uint64_t> origin_time;
    std::shared_ptr<OfflineHold> offline_hold;
  };
  void add(FrameChunk* chunk, Frame frame, std::uint64_t end);

  // Whether a kept frame lies in `chunk`, a chunk the outbox has read to its end: the outbox
  // then neither reuses it nor gives it back, but hands it over (adopt).
  bool holds(const FrameChunk* chunk) const { return !frames_.empty() && frames_.back().chunk == chunk; }
  void adopt(FrameChunk* chunk) { chunks_.push_back(chunk); }
  // Chunks handed over that still wait for acknowledgements.
  bool has_chunks() const { return !chunks_.empty(); }
  bool empty() const { return frames_.empty(); }

  // The client has acknowledged everything up to `acknowledged`: the frames that end there
  // or before are forgotten (their offline holds end) and the chunks no kept frame needs go
  // back to `pool`.
  void release(std::uint64_t acknowledged, FrameChunkPool& pool);
  // The kept frames that end after `acknowledged`, copied out in order; the rest is released
  // and nothing is kept any more.
  std::vector<SentFrame> take(std::uint64_t acknowledged, FrameChunkPool& pool);
  // Nothing kept any more, the chunks handed over given back.
  void clear(FrameChunkPool& pool);
  // With nothing kept, the bookkeeping's own memory goes back too (a connection gone quiet).
  void release_storage();

 private:
  struct Kept {
    FrameChunk* chunk = nullptr;
    Frame frame;
    std::uint64_t end = 0;
  };
  void give_back_unneeded(FrameChunkPool& pool);

  FifoRing<Kept> frames_;
  FifoRing<FrameChunk*> chunks_;  // read to their end and out of the outbox, oldest first
};

}  // namespace morvi::sessions
