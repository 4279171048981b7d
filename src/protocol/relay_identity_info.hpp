#pragma once
// The relay's signed identity as "hello_response" carries it (the relay_identity object),
// filled by the relay identity as lower-case hexadecimal texts.

#include <cstdint>
#include <string>
#include <vector>

namespace morvi::protocol {

// One rotation link: keys as 64 hex characters, the signature as 128.
struct RelayLinkInfo {
  std::string prev_key;
  std::string new_key;
  std::uint32_t version = 0;
  std::string signature;

  bool operator==(const RelayLinkInfo&) const = default;
};

struct RelayIdentityInfo {
  std::string key;        // the relay's Ed25519 public key, 64 hex characters
  std::uint32_t version = 0;
  std::string signature;  // the relay-auth signature, 128 hex characters
  std::vector<RelayLinkInfo> chain;  // oldest first, at most 3

  bool operator==(const RelayIdentityInfo&) const = default;
};

}  // namespace morvi::protocol
