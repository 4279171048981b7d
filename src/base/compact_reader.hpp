#pragma once
// Reader of the compact binary layout: little-endian integers at their width, a u32 index
// for enumerations, u64 lengths before byte and text strings, u64 counts before lists, a
// 0/1 tag byte before optional values and raw bytes for fixed arrays.
//
// The reader is a cursor with a sticky error: the first fault is kept, every later read
// returns a zero value without touching the input, and the caller checks ok() (or uses
// finish()) once after reading a record. Lengths and counts come from the peer and are
// never trusted for allocation: a byte or text string is copied only after its whole
// length is known to be present, and a list reserves at most what the remaining input could
// hold (and never more than kMaxListReserveBytes).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "base/compact_error.hpp"
#include "base/result.hpp"

namespace morvi::compact {

// Upper bound of the memory reserved ahead for one list; more grows only as items arrive.
inline constexpr std::size_t kMaxListReserveBytes = std::size_t{1} << 20;

class Reader {
 public:
  explicit Reader(ByteView input) : input_(input) {}

  bool ok() const { return !error_.has_value(); }
  // The first fault; only meaningful when !ok().
  const DecodeError& error() const { return *error_; }
  std::size_t position() const { return position_; }
  std::size_t remaining() const { return input_.size() - position_; }

  // Records `error` unless an earlier fault is already recorded (the first one wins).
  void fail_with(DecodeError error) {
    if (!error_) error_ = std::move(error);
  }

  std::uint8_t u8();
  std::uint32_t u32();
  std::uint64_t u64();
  std::int64_t i64() { return static_cast<std::int64_t>(u64()); }

  // A view of the next n input bytes (empty on failure).
  ByteView raw(std::size_t n);

  // A fixed-size array: N raw bytes.
  template <std::size_t N>
  ByteArray<N> array() {
    ByteArray<N> out{};
    ByteView bytes = raw(N);
    if (bytes.size() == N) {
      for (std::size_t i = 0; i < N; ++i) out[i] = bytes[i];
    }
    return out;
  }

  // A byte string: u64 length and the bytes, as a view into the input or copied out.
  ByteView bytes_view();
  Bytes bytes();
  // A text string: u64 length and UTF-8 bytes.
  std::string string();

  // An optional value's tag: false for 0, true for 1; any other byte is a fault.
  bool option_tag();
  // An enumeration index, refused unless below variant_count.
  std::uint32_t variant_index(std::uint32_t variant_count);
  // A list's item count as written; bound it with reserve_hint before reserving.
  std::uint64_t count() { return u64(); }

  // How many items of a list of `count` may be reserved ahead: no more than the remaining
  // input could hold at `min_item_wire_size` bytes each, nor more than kMaxListReserveBytes
  // of `item_memory_size`-byte items.
  std::size_t reserve_hint(std::uint64_t count, std::size_t min_item_wire_size,
                           std::size_t item_memory_size) const;

  // A list: u64 count, then `count` items read by `read_item(Reader&) -> T`. Stops at the
  // first fault.
  template <class T, class ReadItem>
  std::vector<T> list(std::size_t min_item_wire_size, ReadItem&& read_item) {
    std::vector<T> out;
    const std::uint64_t n = count();
    if (!ok()) return out;
    out.reserve(reserve_hint(n, min_item_wire_size, sizeof(T)));
    for (std::uint64_t i = 0; i < n && ok(); ++i) out.push_back(read_item(*this));
    if (!ok()) out.clear();
    return out;
  }

  template <class T, class ReadValue>
  std::optional<T> optional(ReadValue&& read_value) {
    if (!option_tag()) return std::nullopt;
    return std::optional<T>(read_value(*this));
  }

  // `value` when every read so far succeeded, else the first fault.
  template <class T>
  Result<std::decay_t<T>, DecodeError> finish(T&& value) const {
    if (error_) return fail(*error_);
    return Result<std::decay_t<T>, DecodeError>(std::forward<T>(value));
  }

 private:
  ByteView input_;
  std::size_t position_ = 0;
  std::optional<DecodeError> error_;
};

// Checks UTF-8 as the text reader does; nothing when valid, else the fault's description
// ("invalid utf-8 sequence of {n} bytes from index {i}" or "incomplete utf-8 byte sequence
// from index {i}").
std::optional<std::string> utf8_fault(ByteView text);

}  // namespace morvi::compact
