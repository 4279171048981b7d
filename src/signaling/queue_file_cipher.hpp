#pragma once
// The envelope of the encrypted offline-queue file:
//
//   offset 0   4 bytes   "MOQ2"
//   offset 4   1 byte    version 0x01
//   offset 5   24 bytes  nonce, fresh for every save
//   offset 29  n bytes   XChaCha20-Poly1305 (IETF) ciphertext of the plaintext layout
//   29 + n     16 bytes  Poly1305 tag
//
// The five header bytes are the associated data. Both directions work in place on one
// buffer, so the plaintext never exists in a second copy; the caller zeroes the buffer.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "signaling/queue_file_layout.hpp"

namespace morvi::signaling {

using QueueKey = ByteArray<32>;

inline constexpr std::string_view kQueueFileMagic = "MOQ2";
inline constexpr std::uint8_t kQueueFileVersion = 1;
inline constexpr std::size_t kQueueFileHeaderBytes = 5;
inline constexpr std::size_t kQueueFileNonceBytes = 24;
inline constexpr std::size_t kQueueFileTagBytes = 16;
inline constexpr std::size_t kQueueFilePrefixBytes = kQueueFileHeaderBytes + kQueueFileNonceBytes;
inline constexpr std::size_t kQueueFileMinBytes = kQueueFilePrefixBytes + kQueueFileTagBytes;  // 45

inline constexpr std::string_view kNotQueueFile = "not an MOQ2 file";
inline constexpr std::string_view kDoesNotDecrypt = "queue file does not decrypt";
inline constexpr std::string_view kEncryptionFailed = "queue encryption failed";

// The whole file for `contents` under `key` with `nonce`: the layout is written after the
// prefix and encrypted where it lies. "queue encryption failed" when the plaintext is too
// large for one message.
Result<Bytes> seal_queue_file(const PersistedQueuesV2& contents, const QueueKey& key,
                              const ByteArray<kQueueFileNonceBytes>& nonce);

// Checks the header and decrypts `file` in place; on success returns the plaintext as a
// view into `file` (offset 29, length size - 45). "not an MOQ2 file" for 44 bytes or fewer,
// a wrong magic or version; "queue file does not decrypt" for a tag mismatch.
Result<ByteView> open_queue_file(Bytes& file, const QueueKey& key);

// Overwrites the buffer with zeros in a way the compiler cannot drop, then empties it.
void wipe_bytes(Bytes& buffer);

}  // namespace morvi::signaling
