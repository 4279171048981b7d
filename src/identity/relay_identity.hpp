#pragma once
// The relay's long-term Ed25519 identity in memory: the secret seed, the public key derived
// from it, the version and the rotation links (oldest first, at most 3). The seed and the
// expanded secret key are overwritten with zeros when the identity is released. Move-only:
// a running server shares one read-only copy (std::shared_ptr<const RelayIdentity>).

#include <cstdint>
#include <vector>

#include "base/bytes.hpp"
#include "core/rotation_link.hpp"

namespace morvi::identity {

using RelayLink = core::RelayLink;
using RelaySeed = ByteArray<32>;

// Links a chain keeps; older ones are dropped at rotation.
inline constexpr std::size_t kMaxRelayChainLinks = 3;

class RelayIdentity {
 public:
  // Derives the key pair from `seed`; `version` is 0 with no links, else the newest link's.
  RelayIdentity(const RelaySeed& seed, std::vector<RelayLink> links, std::uint32_t version);
  RelayIdentity(RelayIdentity&& other) noexcept;
  RelayIdentity& operator=(RelayIdentity&& other) noexcept;
  RelayIdentity(const RelayIdentity&) = delete;
  RelayIdentity& operator=(const RelayIdentity&) = delete;
  ~RelayIdentity();

  const RelaySeed& seed() const { return seed_; }
  const ByteArray<32>& public_key() const { return public_key_; }
  std::uint32_t version() const { return version_; }
  const std::vector<RelayLink>& links() const { return links_; }

  // Deterministic Ed25519 signature of `message` with this identity's key.
  ByteArray<64> sign(ByteView message) const;

 private:
  void wipe() noexcept;

  RelaySeed seed_{};
  ByteArray<64> secret_key_{};  // libsodium's seed || public key form
  ByteArray<32> public_key_{};
  std::vector<RelayLink> links_;
  std::uint32_t version_ = 0;
};

// A new identity for one run only: a seed from the operating system (a failing source
// panics with "OS randomness unavailable"), version 0, no links. Nothing is written.
RelayIdentity generate_relay_seed();

// The Ed25519 public key of a seed.
ByteArray<32> relay_public_key_for_seed(const RelaySeed& seed);

}  // namespace morvi::identity
