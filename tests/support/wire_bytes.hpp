#pragma once
// Hand-building of expected wire bytes in tests: little-endian integers, length-prefixed
// strings and filled blocks, concatenated in the order written. Deliberately independent of
// the compact writer under test.

#include <cstdint>
#include <initializer_list>
#include <string_view>

#include "base/bytes.hpp"

namespace morvi::test {

class WireBytes {
 public:
  WireBytes& u8(std::uint8_t v) { out_.push_back(v); return *this; }
  WireBytes& le32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return *this;
  }
  WireBytes& le64(std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return *this;
  }
  WireBytes& raw(std::initializer_list<std::uint8_t> bytes) {
    out_.insert(out_.end(), bytes.begin(), bytes.end());
    return *this;
  }
  WireBytes& raw(ByteView bytes) {
    out_.insert(out_.end(), bytes.begin(), bytes.end());
    return *this;
  }
  WireBytes& fill(std::size_t n, std::uint8_t v) {
    out_.insert(out_.end(), n, v);
    return *this;
  }
  // u64 length, then the bytes.
  WireBytes& str(std::string_view text) {
    le64(text.size());
    return raw(as_bytes(text));
  }
  WireBytes& blob(std::size_t n, std::uint8_t v) {
    le64(n);
    return fill(n, v);
  }
  const Bytes& bytes() const { return out_; }
  operator Bytes() const { return out_; }

 private:
  Bytes out_;
};

inline Bytes filled(std::size_t n, std::uint8_t v) { return Bytes(n, v); }

template <std::size_t N>
ByteArray<N> filled_array(std::uint8_t v) {
  ByteArray<N> a{};
  a.fill(v);
  return a;
}

}  // namespace morvi::test
