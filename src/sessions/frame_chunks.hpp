#pragma once
// Storage for queued outgoing frames: fixed chunks of one TLS record's worth of bytes, reused
// through a pool shared by every connection, so that queueing a frame in steady state copies
// its bytes into memory that is already there. A frame never spans two chunks; a frame larger
// than a chunk gets a chunk of its own size, which is not pooled.
//
// The pool keeps a bounded number of free chunks: what connections gave back beyond that goes
// back to the allocator, so memory falls again after a burst of connections. A connection that
// goes quiet hands its last chunk back for good: the pool keeps it only while it holds few.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace morvi::sessions {

struct FrameChunk {
  // Plaintext of one TLS record: a chunk written at once becomes one record.
  static constexpr std::uint32_t kStandardCapacity = 16384;

  FrameChunk* next = nullptr;
  std::uint32_t capacity = 0;
  std::uint32_t used = 0;       // bytes of whole frames, written by producers
  std::uint32_t read_pos = 0;   // bytes the writer has sent
  bool keeps = false;           // the writer keeps frames sent from it (sent_frames.hpp)
  std::uint8_t* data() { return reinterpret_cast<std::uint8_t*>(this + 1); }
  const std::uint8_t* data() const { return reinterpret_cast<const std::uint8_t*>(this + 1); }
  std::uint32_t room() const { return capacity - used; }
};

class FrameChunkPool {
 public:
  // Free chunks kept for reuse: 4 MiB in all.
  static constexpr std::size_t kMaxIdleChunks = 256;
  // Free chunks kept from connections that went quiet.
  static constexpr std::size_t kQuietIdleChunks = 16;

  FrameChunkPool() = default;
  ~FrameChunkPool();
  FrameChunkPool(const FrameChunkPool&) = delete;
  FrameChunkPool& operator=(const FrameChunkPool&) = delete;

  // A chunk with at least `bytes` of room, empty. Never fails (the allocator's failure is
  // fatal as anywhere else).
  FrameChunk* take(std::size_t bytes);
  void give_back(FrameChunk* chunk);
  // The chunk of a connection that went quiet: kept while the pool holds fewer than
  // kQuietIdleChunks, otherwise given back to the allocator.
  void give_back_quiet(FrameChunk* chunk);

  // A chunk of exactly `chunk.used` bytes holding its frames, read to the same point; not
  // pooled (give_back frees it).
  static FrameChunk* copy_of(const FrameChunk& chunk);

  std::size_t idle_chunks() const;

 private:
  static FrameChunk* allocate(std::uint32_t capacity);
  static void free(FrameChunk* chunk);
  void keep_or_free(FrameChunk* chunk, std::size_t keep);

  mutable std::mutex mutex_;
  std::vector<FrameChunk*> idle_;
};

}  // namespace morvi::sessions
