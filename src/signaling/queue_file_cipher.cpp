/*
 * Turns persisted queues into one encrypted file image and back, each way within a single buffer.
 * Sealing runs the same layout writer twice, first into a counter to learn the size and then into
 * the buffer itself. Opening checks the header before it decrypts and returns a view into the
 * caller's buffer, which must outlive that view. A nonce must never be used twice with the same
 * key, and the caller of seal_queue_file has to see to that.
 */
#include "signaling/queue_file_cipher.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>

#include "base/compact_writer.hpp"
#include "core/sodium_ready.hpp"

namespace morvi::signaling {
namespace {

// The file's sizes are fixed by its format, so a mismatch with libsodium's has to stop the build.
static_assert(crypto_aead_xchacha20poly1305_ietf_NPUBBYTES == kQueueFileNonceBytes);
static_assert(crypto_aead_xchacha20poly1305_ietf_ABYTES == kQueueFileTagBytes);
static_assert(crypto_aead_xchacha20poly1305_ietf_KEYBYTES == 32);

constexpr std::array<std::uint8_t, kQueueFileTagBytes> kTagSpace{};

}  // namespace

Result<Bytes> seal_queue_file(const PersistedQueuesV2& contents, const QueueKey& key,
                              const ByteArray<kQueueFileNonceBytes>& nonce) {
  core::ensure_sodium_ready();
  compact::SizeCounter counter;
  write_persisted_queues(counter, contents);
  const std::size_t plaintext_size = counter.size();
  if (plaintext_size > crypto_aead_xchacha20poly1305_ietf_messagebytes_max()) {
    return fail(Error(std::string(kEncryptionFailed)));
  }
  ByteArray<kQueueFilePrefixBytes> prefix{};
  std::memcpy(prefix.data(), kQueueFileMagic.data(), kQueueFileMagic.size());
  prefix[4] = kQueueFileVersion;
  std::copy(nonce.begin(), nonce.end(), prefix.begin() + kQueueFileHeaderBytes);

  // One exactly-sized buffer: prefix, plaintext, room for the tag.
  compact::Writer writer(plaintext_size + kQueueFileTagBytes, prefix);
  write_persisted_queues(writer, contents);
  // Encryption writes the tag straight after the ciphertext, so these 16 bytes must already exist.
  // A plaintext of 100 bytes gives a file of 29 + 100 + 16 = 145.
  writer.raw(kTagSpace);
  Bytes file = std::move(writer).finish();

  std::uint8_t* body = file.data() + kQueueFilePrefixBytes;
  unsigned long long written = 0;
  if (crypto_aead_xchacha20poly1305_ietf_encrypt(body, &written, body, plaintext_size, file.data(),
                                                 kQueueFileHeaderBytes, nullptr, nonce.data(), key.data()) != 0 ||
      written != plaintext_size + kQueueFileTagBytes) {
    // The buffer may still hold plaintext, so it is zeroed before it is freed.
    wipe_bytes(file);
    return fail(Error(std::string(kEncryptionFailed)));
  }
  return file;
}

Result<ByteView> open_queue_file(Bytes& file, const QueueKey& key) {
  core::ensure_sodium_ready();
  // The size test comes first because the reads and subtractions below rely on it: at the minimum
  // of 45 bytes, `sealed_size` is 16 and the plaintext is empty.
  if (file.size() < kQueueFileMinBytes ||
      std::memcmp(file.data(), kQueueFileMagic.data(), kQueueFileMagic.size()) != 0 ||
      file[4] != kQueueFileVersion) {
    return fail(Error(std::string(kNotQueueFile)));
  }
  std::uint8_t* body = file.data() + kQueueFilePrefixBytes;
  const std::size_t sealed_size = file.size() - kQueueFilePrefixBytes;
  if (sealed_size - kQueueFileTagBytes > crypto_aead_xchacha20poly1305_ietf_messagebytes_max()) {
    return fail(Error(std::string(kDoesNotDecrypt)));
  }
  unsigned long long plaintext_size = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(body, &plaintext_size, nullptr, body, sealed_size, file.data(),
                                                 kQueueFileHeaderBytes, file.data() + kQueueFileHeaderBytes,
                                                 key.data()) != 0) {
    return fail(Error(std::string(kDoesNotDecrypt)));
  }
  return ByteView(body, static_cast<std::size_t>(plaintext_size));
}

void wipe_bytes(Bytes& buffer) {
  // Zeroing must come before clear(), which sets the size to 0 and would leave nothing to
  // overwrite.
  if (!buffer.empty()) sodium_memzero(buffer.data(), buffer.size());
  buffer.clear();
}

}  // namespace morvi::signaling
