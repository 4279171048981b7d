#pragma once
// BLAKE3, plain and keyed, one-shot and incremental (32-byte outputs).

#include <initializer_list>

#include "base/bytes.hpp"

namespace morvi {

using Blake3Digest = ByteArray<32>;
using Blake3Key = ByteArray<32>;

class Blake3Hasher {
 public:
  Blake3Hasher();
  explicit Blake3Hasher(const Blake3Key& key);
  Blake3Hasher(const Blake3Hasher&);
  Blake3Hasher& operator=(const Blake3Hasher&);
  ~Blake3Hasher();

  Blake3Hasher& update(ByteView data);
  Blake3Hasher& update(std::string_view text) { return update(as_bytes(text)); }
  Blake3Digest finalize() const;

 private:
  struct State;
  alignas(16) unsigned char state_[1920];  // blake3_hasher, kept inline to avoid an allocation.
};

Blake3Digest blake3(ByteView data);
Blake3Digest blake3_keyed(const Blake3Key& key, ByteView data);
// Hash of several parts written one after the other (no separators added).
Blake3Digest blake3_keyed(const Blake3Key& key, std::initializer_list<ByteView> parts);

}  // namespace morvi
