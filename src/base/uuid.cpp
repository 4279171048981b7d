/*
 * Turns 16 bytes into UUID text. format_into serves both random sources and writes into storage
 * its caller owns, which lets the per-thread path avoid a string.
 */
#include "base/uuid.hpp"

#include "base/random.hpp"
#include "base/thread_random.hpp"

namespace morvi {

namespace {

void format_into(ByteArray<16> bytes, std::span<char, kUuidTextLength> out) {
  static constexpr char kHex[] = "0123456789abcdef";
  // bytes is a copy, so the caller's array is unchanged. 0xAB in byte 6 becomes 0x4B, and 0xFF in
  // byte 8 becomes 0xBF.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  std::size_t at = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out[at++] = '-';
    out[at++] = kHex[bytes[i] >> 4];
    out[at++] = kHex[bytes[i] & 0x0F];
  }
}

}  // namespace

std::string format_uuid_v4(ByteArray<16> bytes) {
  std::string out(kUuidTextLength, '\0');
  format_into(bytes, std::span<char, kUuidTextLength>(out.data(), kUuidTextLength));
  return out;
}

std::string new_uuid_v4() { return format_uuid_v4(random_array<16>()); }

void write_thread_uuid_v4(std::span<char, kUuidTextLength> out) {
  ByteArray<16> bytes{};
  fill_thread_random(bytes);
  format_into(bytes, out);
}

}  // namespace morvi
