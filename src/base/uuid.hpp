#pragma once
// Random (version 4) UUIDs in the hyphenated lower-case form "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx".

#include <string>

#include "base/bytes.hpp"

namespace morvi {

inline constexpr std::size_t kUuidTextLength = 36;

// Sets the version (0100 in the high bits of byte 6) and variant (10 in the high bits of
// byte 8) of `bytes` and formats them, bytes in order from byte 0 in groups 8-4-4-4-12.
std::string format_uuid_v4(ByteArray<16> bytes);

// A new UUID from 16 bytes of the operating system's random source; a failing source panics
// with "OS randomness unavailable".
std::string new_uuid_v4();
// A new UUID from the thread's generator (thread_random.hpp), written into `out` without an
// allocation or a system call: for ids drawn per packet.
void write_thread_uuid_v4(std::span<char, kUuidTextLength> out);

}  // namespace morvi
