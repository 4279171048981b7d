/*
 * Wraps the BLAKE3 C library: each hasher keeps the library's state in its own inline buffer, set
 * up plain or keyed by the constructor, fed by update and read by finalize, and the one-shot
 * functions run that same sequence on a short-lived hasher.
 */
#include "base/blake3_hash.hpp"

#include <blake3.h>

#include <cstring>

namespace morvi {

static_assert(sizeof(blake3_hasher) <= 1920, "Blake3Hasher::state_ must hold a blake3_hasher");

namespace {
blake3_hasher* as_hasher(unsigned char* state) { return reinterpret_cast<blake3_hasher*>(state); }
const blake3_hasher* as_hasher(const unsigned char* state) {
  return reinterpret_cast<const blake3_hasher*>(state);
}
}  // namespace

Blake3Hasher::Blake3Hasher() { blake3_hasher_init(as_hasher(state_)); }
Blake3Hasher::Blake3Hasher(const Blake3Key& key) { blake3_hasher_init_keyed(as_hasher(state_), key.data()); }
// The state is copied byte for byte, so a copy taken after a shared prefix continues independently
// from there.
Blake3Hasher::Blake3Hasher(const Blake3Hasher& other) { std::memcpy(state_, other.state_, sizeof(blake3_hasher)); }
Blake3Hasher& Blake3Hasher::operator=(const Blake3Hasher& other) {
  std::memcpy(state_, other.state_, sizeof(blake3_hasher));
  return *this;
}
Blake3Hasher::~Blake3Hasher() = default;

Blake3Hasher& Blake3Hasher::update(ByteView data) {
  blake3_hasher_update(as_hasher(state_), data.data(), data.size());
  return *this;
}

Blake3Digest Blake3Hasher::finalize() const {
  Blake3Digest out{};
  blake3_hasher_finalize(as_hasher(state_), out.data(), out.size());
  return out;
}

Blake3Digest blake3(ByteView data) { return Blake3Hasher().update(data).finalize(); }

Blake3Digest blake3_keyed(const Blake3Key& key, ByteView data) { return Blake3Hasher(key).update(data).finalize(); }

// Part boundaries leave no trace: "ab", "c" and "a", "bc" give the same digest.
Blake3Digest blake3_keyed(const Blake3Key& key, std::initializer_list<ByteView> parts) {
  Blake3Hasher hasher(key);
  for (ByteView part : parts) hasher.update(part);
  return hasher.finalize();
}

}  // namespace morvi
