#pragma once
// Writer of the compact binary layout (see compact_reader.hpp for the layout).
//
// Encoding runs twice over the same field list: once into a SizeCounter to learn the exact
// size, once into a Writer that allocates that size up front and never grows. Write an
// encoder as a template over the sink and hand it to encode_exact:
//
//   Bytes out = compact::encode_exact([&](auto& sink) { sink.u32(7); sink.bytes(key); });

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "base/bytes.hpp"

namespace morvi::compact {

// Counts the bytes the same sequence of writes would produce.
class SizeCounter {
 public:
  void u8(std::uint8_t) { size_ += 1; }
  void u32(std::uint32_t) { size_ += 4; }
  void u64(std::uint64_t) { size_ += 8; }
  void i64(std::int64_t) { size_ += 8; }
  void raw(ByteView bytes) { size_ += bytes.size(); }
  void bytes(ByteView bytes) { size_ += 8 + bytes.size(); }
  void string(std::string_view text) { size_ += 8 + text.size(); }
  void option_tag(bool) { size_ += 1; }
  void variant_index(std::uint32_t) { size_ += 4; }
  void count(std::uint64_t) { size_ += 8; }

  std::size_t size() const { return size_; }

 private:
  std::size_t size_ = 0;
};

// Writes into a buffer reserved once for exactly `size` bytes (after an optional prefix).
// The size pass and the write pass run the same field list, so they agree by construction;
// debug builds assert it. Should they ever disagree the buffer is still a vector: it would
// grow or come out short, never be written out of bounds.
class Writer {
 public:
  explicit Writer(std::size_t size, ByteView prefix = {});

  void u8(std::uint8_t value) { put(&value, 1); }
  void u32(std::uint32_t value) {
    const std::uint8_t b[4] = {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
                               static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
    put(b, 4);
  }
  void u64(std::uint64_t value) {
    std::uint8_t b[8];
    for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(value >> (8 * i));
    put(b, 8);
  }
  void i64(std::int64_t value) { u64(static_cast<std::uint64_t>(value)); }
  void raw(ByteView bytes) { put(bytes.data(), bytes.size()); }
  void bytes(ByteView bytes) {
    u64(bytes.size());
    raw(bytes);
  }
  void string(std::string_view text) { bytes(as_bytes(text)); }
  void option_tag(bool present) { u8(present ? 1 : 0); }
  void variant_index(std::uint32_t index) { u32(index); }
  void count(std::uint64_t n) { u64(n); }

  Bytes finish() && {
    assert(buffer_.size() == limit_);
    return std::move(buffer_);
  }

 private:
  void put(const std::uint8_t* data, std::size_t n) {
    assert(n <= limit_ - buffer_.size());
    buffer_.insert(buffer_.end(), data, data + n);
  }

  Bytes buffer_;
  std::size_t limit_;
};

// Runs `write(sink)` twice: first to size, then to fill one exactly-sized buffer that
// starts with `prefix` (for example a frame's type byte).
template <class WriteFn>
Bytes encode_exact(WriteFn&& write, ByteView prefix = {}) {
  SizeCounter counter;
  write(counter);
  Writer writer(counter.size(), prefix);
  write(writer);
  return std::move(writer).finish();
}

// An optional byte string: tag 0, or tag 1 and the string.
template <class Sink>
void write_bincode_optional_bytes(Sink& sink, const std::optional<Bytes>& value) {
  sink.option_tag(value.has_value());
  if (value) sink.bytes(*value);
}

// A 16-byte identifier, raw.
template <class Sink>
void write_bincode_id16(Sink& sink, const ByteArray<16>& id) {
  sink.raw(id);
}

}  // namespace morvi::compact
