/*
 * Reads little-endian integers, length-prefixed bytes and strings, option tags and variant indexes
 * from a byte view. The reads here all go through raw, which advances the position. After the
 * first error later reads return empty or zero values, so a caller can read several fields and
 * test ok() once before using them.
 */
#include "base/compact_reader.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace morvi::compact {

std::uint8_t Reader::u8() {
  ByteView b = raw(1);
  return b.empty() ? 0 : b[0];
}

std::uint32_t Reader::u32() {
  ByteView b = raw(4);
  if (b.size() != 4) return 0;
  // Least significant byte first: 01 02 00 00 gives 0x0201, or 513.
  return std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 | std::uint32_t{b[2]} << 16 |
         std::uint32_t{b[3]} << 24;
}

std::uint64_t Reader::u64() {
  ByteView b = raw(8);
  if (b.size() != 8) return 0;
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | b[static_cast<std::size_t>(i)];
  return v;
}

// A request for 0 bytes also gives an empty view, so only the error state tells failure apart. On
// failure the position stays put.
ByteView Reader::raw(std::size_t n) {
  if (error_) return {};
  if (n > remaining()) {
    fail_with(DecodeError::unexpected_eof());
    return {};
  }
  ByteView out = input_.subspan(position_, n);
  position_ += n;
  return out;
}

ByteView Reader::bytes_view() {
  const std::uint64_t length = u64();
  if (!ok()) return {};
  // Compared as u64 so a length beyond size_t cannot wrap on narrow platforms.
  if (length > remaining()) {
    fail_with(DecodeError::unexpected_eof());
    return {};
  }
  return raw(static_cast<std::size_t>(length));
}

Bytes Reader::bytes() {
  ByteView view = bytes_view();
  return Bytes(view.begin(), view.end());
}

std::string Reader::string() {
  ByteView view = bytes_view();
  if (!ok()) return {};
  if (auto fault = utf8_fault(view)) {
    fail_with(DecodeError::invalid_utf8(std::move(*fault)));
    return {};
  }
  return std::string(as_text(view));
}

bool Reader::option_tag() {
  const std::uint8_t tag = u8();
  if (!ok()) return false;
  if (tag > 1) {
    fail_with(DecodeError::invalid_option_tag(tag));
    return false;
  }
  return tag == 1;
}

std::uint32_t Reader::variant_index(std::uint32_t variant_count) {
  const std::uint32_t index = u32();
  if (!ok()) return 0;
  if (index >= variant_count) {
    fail_with(DecodeError::invalid_variant(index, variant_count));
    return 0;
  }
  return index;
}

// Caps a claimed count by what the remaining input could hold and by a memory limit, so a false
// count cannot force a huge allocation: with 100 bytes left and items of at least 4 bytes, a count
// of 1000000 yields at most 25. Raising the divisors to 1 avoids division by zero.
std::size_t Reader::reserve_hint(std::uint64_t count, std::size_t min_item_wire_size,
                                 std::size_t item_memory_size) const {
  const std::uint64_t by_input = remaining() / std::max<std::size_t>(min_item_wire_size, 1);
  const std::uint64_t by_cap = kMaxListReserveBytes / std::max<std::size_t>(item_memory_size, 1);
  return static_cast<std::size_t>(std::min({count, by_input, by_cap}));
}

namespace {

bool is_continuation(std::uint8_t b) { return (b & 0xC0) == 0x80; }

}  // namespace

// Mirrors the usual UTF-8 error report: `valid_up_to` is where the bad sequence starts and
// the sequence length counts the bytes that could still begin a valid character; a
// sequence cut short by the end of the input is "incomplete".
std::optional<std::string> utf8_fault(ByteView text) {
  const std::size_t n = text.size();
  std::size_t i = 0;
  auto invalid = [&](std::size_t length) {
    return fmt::format("invalid utf-8 sequence of {} bytes from index {}", length, i);
  };
  auto incomplete = [&] { return fmt::format("incomplete utf-8 byte sequence from index {}", i); };

  while (i < n) {
    const std::uint8_t b = text[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t width = 0;
    std::uint8_t second_lo = 0x80, second_hi = 0xBF;
    // C0 and C1 could only start overlong forms, so they end in the one-byte error below, as do
    // stray continuation bytes and F5 to FF.
    if (b >= 0xC2 && b <= 0xDF) {
      width = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      width = 3;
      if (b == 0xE0) second_lo = 0xA0;  // overlong
      if (b == 0xED) second_hi = 0x9F;  // surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
      width = 4;
      if (b == 0xF0) second_lo = 0x90;  // overlong
      if (b == 0xF4) second_hi = 0x8F;  // beyond U+10FFFF
    } else {
      return invalid(1);
    }
    if (i + 1 >= n) return incomplete();
    if (text[i + 1] < second_lo || text[i + 1] > second_hi) return invalid(1);
    for (std::size_t k = 2; k < width; ++k) {
      if (i + k >= n) return incomplete();
      // The k bytes before this one were still a valid start: E2 82 41 reports 2 bytes, while E2
      // 82 at the end of the input is incomplete.
      if (!is_continuation(text[i + k])) return invalid(k);
    }
    i += width;
  }
  return std::nullopt;
}

}  // namespace morvi::compact
