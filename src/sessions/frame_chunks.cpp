/*
 * Each chunk is a single malloc block, header first and frame bytes right behind it, so it is
 * constructed and destroyed by hand. Returned chunks have their header reset before they are
 * parked, which lets take hand one out as it is. The mutex guards the idle list, while chunks are
 * allocated and freed outside it.
 */
#include "sessions/frame_chunks.hpp"

#include <cstdlib>
#include <cstring>
#include <new>

namespace morvi::sessions {

FrameChunkPool::~FrameChunkPool() {
  for (FrameChunk* chunk : idle_) free(chunk);
}

FrameChunk* FrameChunkPool::allocate(std::uint32_t capacity) {
  void* memory = std::malloc(sizeof(FrameChunk) + capacity);
  if (memory == nullptr) throw std::bad_alloc();
  auto* chunk = new (memory) FrameChunk;
  chunk->capacity = capacity;
  return chunk;
}

void FrameChunkPool::free(FrameChunk* chunk) {
  chunk->~FrameChunk();
  std::free(chunk);
}

FrameChunk* FrameChunkPool::take(std::size_t bytes) {
  // A request for 16384 bytes still uses the pool; one for 16385 gets its own block, whose
  // capacity later tells keep_or_free not to park it.
  if (bytes > FrameChunk::kStandardCapacity) return allocate(static_cast<std::uint32_t>(bytes));
  {
    std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
      FrameChunk* chunk = idle_.back();
      idle_.pop_back();
      return chunk;
    }
  }
  return allocate(FrameChunk::kStandardCapacity);
}

FrameChunk* FrameChunkPool::copy_of(const FrameChunk& chunk) {
  FrameChunk* copy = allocate(chunk.used);
  std::memcpy(copy->data(), chunk.data(), chunk.used);
  copy->used = chunk.used;
  copy->read_pos = chunk.read_pos;
  copy->keeps = chunk.keeps;
  return copy;
}

void FrameChunkPool::give_back(FrameChunk* chunk) { keep_or_free(chunk, kMaxIdleChunks); }

void FrameChunkPool::give_back_quiet(FrameChunk* chunk) { keep_or_free(chunk, kQuietIdleChunks); }

void FrameChunkPool::keep_or_free(FrameChunk* chunk, std::size_t keep) {
  chunk->next = nullptr;
  chunk->used = 0;
  chunk->read_pos = 0;
  chunk->keeps = false;
  if (chunk->capacity == FrameChunk::kStandardCapacity) {
    std::lock_guard lock(mutex_);
    // With 20 chunks idle, a quiet return (limit 16) is freed, while an ordinary one (limit 256)
    // is parked.
    if (idle_.size() < keep) {
      idle_.push_back(chunk);
      return;
    }
  }
  free(chunk);
}

std::size_t FrameChunkPool::idle_chunks() const {
  std::lock_guard lock(mutex_);
  return idle_.size();
}

}  // namespace morvi::sessions
