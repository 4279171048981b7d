/*
 * Holds an Ed25519 key pair derived from a 32-byte seed and signs with it, keeping the secret
 * bytes in as few places as possible. The constructor expands the seed, moves copy the secrets and
 * then wipe the source, and the destructor wipes what is left. The two free functions clear their
 * own temporary secrets, since those are plain arrays that no destructor zeroes.
 */
#include "identity/relay_identity.hpp"

#include <sodium.h>

#include <utility>

#include "base/random.hpp"
#include "core/sodium_ready.hpp"

namespace morvi::identity {

RelayIdentity::RelayIdentity(const RelaySeed& seed, std::vector<RelayLink> links, std::uint32_t version)
    : seed_(seed), links_(std::move(links)), version_(version) {
  core::ensure_sodium_ready();
  crypto_sign_seed_keypair(public_key_.data(), secret_key_.data(), seed_.data());
}

RelayIdentity::RelayIdentity(RelayIdentity&& other) noexcept
    : seed_(other.seed_),
      secret_key_(other.secret_key_),
      public_key_(other.public_key_),
      links_(std::move(other.links_)),
      version_(other.version_) {
  // Moving a fixed array only copies it, so the source would still hold the secrets. Afterwards it
  // keeps its public key and version but can no longer sign for them.
  other.wipe();
}

RelayIdentity& RelayIdentity::operator=(RelayIdentity&& other) noexcept {
  // Without this test a self-move would wipe the very secrets it is about to copy.
  if (this != &other) {
    wipe();
    seed_ = other.seed_;
    secret_key_ = other.secret_key_;
    public_key_ = other.public_key_;
    links_ = std::move(other.links_);
    version_ = other.version_;
    other.wipe();
  }
  return *this;
}

RelayIdentity::~RelayIdentity() { wipe(); }

void RelayIdentity::wipe() noexcept {
  // sodium_memzero is used because a compiler may drop an ordinary memset on memory that is not
  // read again.
  sodium_memzero(seed_.data(), seed_.size());
  sodium_memzero(secret_key_.data(), secret_key_.size());
}

ByteArray<64> RelayIdentity::sign(ByteView message) const {
  ByteArray<64> signature{};
  crypto_sign_detached(signature.data(), nullptr, message.data(), message.size(), secret_key_.data());
  return signature;
}

RelayIdentity generate_relay_seed() {
  RelaySeed seed = random_array<32>("OS randomness unavailable");
  RelayIdentity identity(seed, {}, 0);
  sodium_memzero(seed.data(), seed.size());
  return identity;
}

ByteArray<32> relay_public_key_for_seed(const RelaySeed& seed) {
  core::ensure_sodium_ready();
  ByteArray<32> public_key{};
  ByteArray<64> secret_key{};
  crypto_sign_seed_keypair(public_key.data(), secret_key.data(), seed.data());
  sodium_memzero(secret_key.data(), secret_key.size());
  return public_key;
}

}  // namespace morvi::identity
