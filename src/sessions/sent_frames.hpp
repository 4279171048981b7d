#pragma once
// The frames a connection's writer has handed to the socket that its client may not have
// acknowledged yet. A socket closed while it still holds some of them cannot be relied on to
// deliver them (a client that was cut does not know it, and whatever it sends resets the
// socket), so when the connection is cut those its client never got in whole go to the
// offline store. Only frames the store can take count: relay packets and sealed deliveries.
//
// Nothing is copied and nothing is noted per frame: the bytes stay in the outbox's chunks,
// where the frames lie one after another, and a chunk that holds such a frame (marked
// FrameChunk::keeps as the frame is written) is kept, once the outbox has read it to its end,
// until the client has acknowledged its last byte. Only a delivered offline item's place
// under the caps and first store time are noted, by where the frame ends. At a cut the
// kept chunks are read frame by frame. So keeping costs a flag per frame and delays the
// return of chunks by as much as the client has not acknowledged. The one exception is a
// connection that is not busy, whose last chunk goes back as soon as its queue drains: its
// frames are then kept in a copy of their own size. The writer's side of the
// outbox uses it, without a lock.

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

  // A kept frame ending at `end` was a delivered offline item: its first store's time and
  // its place under the caps, which now lasts until the client has the frame.
  void note(std::uint64_t end, std::optional<std::uint64_t> origin_time, std::shared_ptr<OfflineHold> offline_hold);
  // A chunk that holds kept frames leaves the outbox, read to its end: `end` is the count of
  // bytes written at its last byte.
  void adopt(FrameChunk* chunk, std::uint64_t end) { chunks_.push_back(Adopted{chunk, end}); }
  // Chunks handed over that still wait for acknowledgements.
  bool has_chunks() const { return !chunks_.empty(); }

  // The client has acknowledged everything up to `acknowledged`: the chunks it has in whole
  // go back to `pool`, the notes of frames it has end (their offline holds with them).
  void release(std::uint64_t acknowledged, FrameChunkPool& pool);
  // The same for a connection gone quiet: its chunks go back for good (the pool keeps only a
  // few for the next busy connection), not to be kept hot for it.
  void release_quiet(std::uint64_t acknowledged, FrameChunkPool& pool);
  // The kept frames that end after `acknowledged`, copied out in order: those of the handed
  // over chunks, then those among the first `whole` bytes of `reading` (the chunk the outbox
  // reads now, whose byte 0 was written at `reading_base`; null when none). Nothing is kept
  // afterwards.
  std::vector<SentFrame> take(std::uint64_t acknowledged, const FrameChunk* reading, std::uint32_t whole,
                              std::uint64_t reading_base, FrameChunkPool& pool);
  // Nothing kept any more, the chunks handed over given back.
  void clear(FrameChunkPool& pool);
  // With nothing kept, the bookkeeping's own memory goes back too (a connection gone quiet).
  void release_storage();

 private:
  struct Adopted {
    FrameChunk* chunk = nullptr;
    std::uint64_t end = 0;
  };
  struct Note {
    std::uint64_t end = 0;
    std::optional<std::uint64_t> origin_time;
    std::shared_ptr<OfflineHold> offline_hold;
  };
  void release_with(std::uint64_t acknowledged, FrameChunkPool& pool, void (FrameChunkPool::*give_back)(FrameChunk*));
  // The kept frames among `size` bytes of `chunk`, whose byte 0 was written at `base`.
  void take_from(const FrameChunk& chunk, std::uint32_t size, std::uint64_t base, std::uint64_t acknowledged,
                 std::vector<SentFrame>& out);

  FifoRing<Adopted> chunks_;  // oldest first
  FifoRing<Note> notes_;      // by end, oldest first
};

}  // namespace morvi::sessions
