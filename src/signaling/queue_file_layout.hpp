#pragma once
// The plaintext inside the encrypted offline-queue file, in the compact binary layout:
//
//   tag_key   32 bytes   the writing process's identity-tag key
//   saved_at  u64        Unix seconds of the save (0 before 1970; informational)
//   queues    u64 count, then per queue:
//     recipient  32 bytes  the recipient's IdentityTag
//     records    u64 count, then per record:
//       timestamp  u64       Unix seconds of the item's first store
//       knock      u8        1 for a knock, 0 for a message; anything else is refused
//       payload    u64 length, then the bytes
//
// The same types serve both directions and hold payloads as views: the writer points them
// at its snapshot, the reader at the decrypted buffer, so no payload is copied twice.
// Bytes after the last queue are ignored.

#include <cstdint>
#include <vector>

#include "base/bytes.hpp"
#include "base/compact_error.hpp"
#include "base/result.hpp"

namespace morvi::signaling {

struct PersistedRecord {
  std::uint64_t timestamp = 0;
  bool knock = false;
  ByteView payload;
};

struct PersistedQueue {
  ByteArray<32> recipient{};
  std::vector<PersistedRecord> records;
};

struct PersistedQueuesV2 {
  ByteArray<32> tag_key{};
  std::uint64_t saved_at = 0;
  std::vector<PersistedQueue> queues;
};

// Smallest encoded sizes, which bound how many items the remaining input can hold.
inline constexpr std::size_t kPersistedRecordMinBytes = 8 + 1 + 8;
inline constexpr std::size_t kPersistedQueueMinBytes = 32 + 8;

// Writes the layout through a compact sink (SizeCounter or Writer).
template <class Sink>
void write_persisted_queues(Sink& sink, const PersistedQueuesV2& contents) {
  sink.raw(contents.tag_key);
  sink.u64(contents.saved_at);
  sink.count(contents.queues.size());
  for (const PersistedQueue& queue : contents.queues) {
    sink.raw(queue.recipient);
    sink.count(queue.records.size());
    for (const PersistedRecord& record : queue.records) {
      sink.u64(record.timestamp);
      sink.u8(record.knock ? 1 : 0);
      sink.bytes(record.payload);
    }
  }
}

// Reads the layout from `plaintext`; the payload views point into it, so it must outlive
// the result. Every count and length is checked against the bytes that remain before
// anything is reserved or referenced.
Result<PersistedQueuesV2, compact::DecodeError> decode_persisted_queues(ByteView plaintext);

}  // namespace morvi::signaling
