#include "signaling/queue_file_layout.hpp"

#include "base/compact_reader.hpp"

namespace morvi::signaling {
namespace {

// A list's count, refused at once when the remaining input cannot hold that many items of
// the smallest size: a hostile count costs neither memory nor a long loop.
std::uint64_t bounded_count(compact::Reader& r, std::size_t min_item_bytes) {
  const std::uint64_t n = r.count();
  if (r.ok() && n > r.remaining() / min_item_bytes) r.fail_with(compact::DecodeError::unexpected_eof());
  return r.ok() ? n : 0;
}

PersistedRecord read_record(compact::Reader& r) {
  PersistedRecord record;
  record.timestamp = r.u64();
  const std::uint8_t knock = r.u8();
  if (r.ok() && knock > 1) r.fail_with(compact::DecodeError::invalid_option_tag(knock));
  record.knock = knock == 1;
  record.payload = r.bytes_view();
  return record;
}

PersistedQueue read_queue(compact::Reader& r) {
  PersistedQueue queue;
  queue.recipient = r.array<32>();
  const std::uint64_t n = bounded_count(r, kPersistedRecordMinBytes);
  queue.records.reserve(static_cast<std::size_t>(n));
  for (std::uint64_t i = 0; i < n && r.ok(); ++i) queue.records.push_back(read_record(r));
  return queue;
}

}  // namespace

Result<PersistedQueuesV2, compact::DecodeError> decode_persisted_queues(ByteView plaintext) {
  compact::Reader r(plaintext);
  PersistedQueuesV2 contents;
  contents.tag_key = r.array<32>();
  contents.saved_at = r.u64();
  const std::uint64_t n = bounded_count(r, kPersistedQueueMinBytes);
  contents.queues.reserve(static_cast<std::size_t>(n));
  for (std::uint64_t i = 0; i < n && r.ok(); ++i) contents.queues.push_back(read_queue(r));
  return r.finish(std::move(contents));
}

}  // namespace morvi::signaling
