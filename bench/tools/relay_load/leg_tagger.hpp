#pragma once
// The tag a member puts on its relay packets: HMAC-SHA-256 under its leg key over the circuit id
// followed by the payload, first 16 bytes. Made once per leg so that tagging a packet allocates
// nothing: the keyed pad states are computed here and copied for each packet.

#include <openssl/sha.h>

#include <array>
#include <cstdint>

#include "base/bytes.hpp"

namespace relay_load {

class LegTagger {
 public:
  // `key` is at most one SHA-256 block (64 bytes); leg keys are 32.
  explicit LegTagger(morvi::ByteView key);

  // The whole HMAC over `head` followed by `body` (the circuit id and the payload).
  std::array<std::uint8_t, 32> mac(morvi::ByteView head, morvi::ByteView body) const;

 private:
  SHA256_CTX inner_;  // after absorbing key ^ 0x36...
  SHA256_CTX outer_;  // after absorbing key ^ 0x5C...
};

}  // namespace relay_load
