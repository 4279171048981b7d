#pragma once
// Test helpers: keys made of one repeated byte, so a test can name its clients 1, 2, 3.

#include <cstdint>

#include "sessions/keyed_tags.hpp"
#include "sessions/source_key.hpp"

namespace morvi::testing {

inline sessions::IdentityTag who(std::uint8_t n) {
  sessions::IdentityTag t;
  t.bytes.fill(n);
  return t;
}

inline sessions::SourceKey keyed_source(std::uint8_t id) {
  sessions::SourceKey key;
  key.tag = sessions::SourceKey::kKeyed;
  key.digest.fill(id);
  return key;
}

}  // namespace morvi::testing
