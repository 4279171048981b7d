// The offline-queue file's plaintext decoder on arbitrary bytes: it must never read past
// the input or allocate by a hostile count, and whatever it accepts must encode back to the
// bytes it consumed and survive a seal/open round trip. The envelope opener sees the same
// bytes as a whole file.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/compact_writer.hpp"
#include "signaling/queue_file_cipher.hpp"
#include "signaling/queue_file_layout.hpp"

namespace {

bool same(const morvi::signaling::PersistedQueuesV2& a, const morvi::signaling::PersistedQueuesV2& b) {
  if (a.tag_key != b.tag_key || a.saved_at != b.saved_at || a.queues.size() != b.queues.size()) return false;
  for (std::size_t i = 0; i < a.queues.size(); ++i) {
    const auto& qa = a.queues[i];
    const auto& qb = b.queues[i];
    if (qa.recipient != qb.recipient || qa.records.size() != qb.records.size()) return false;
    for (std::size_t j = 0; j < qa.records.size(); ++j) {
      const auto& ra = qa.records[j];
      const auto& rb = qb.records[j];
      if (ra.timestamp != rb.timestamp || ra.knock != rb.knock || ra.payload.size() != rb.payload.size() ||
          (!ra.payload.empty() && std::memcmp(ra.payload.data(), rb.payload.data(), ra.payload.size()) != 0)) {
        return false;
      }
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace morvi::signaling;
  const morvi::ByteView input(data, size);
  QueueKey key{};
  key.fill(0x42);

  morvi::Bytes as_file(input.begin(), input.end());
  (void)open_queue_file(as_file, key);

  auto decoded = decode_persisted_queues(input);
  if (!decoded) return 0;
  const morvi::Bytes encoded =
      morvi::compact::encode_exact([&](auto& sink) { write_persisted_queues(sink, *decoded); });
  // Bytes after the last queue are ignored, so the encoding is a prefix of the input.
  if (encoded.size() > size || std::memcmp(encoded.data(), data, encoded.size()) != 0) std::abort();

  morvi::ByteArray<kQueueFileNonceBytes> nonce{};
  auto sealed = seal_queue_file(*decoded, key, nonce);
  if (!sealed || sealed->size() != encoded.size() + kQueueFileMinBytes) std::abort();
  auto opened = open_queue_file(*sealed, key);
  if (!opened) std::abort();
  auto again = decode_persisted_queues(*opened);
  if (!again || !same(*decoded, *again)) std::abort();
  return 0;
}
