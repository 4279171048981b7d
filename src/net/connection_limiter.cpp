/*
 * Counts open connections in total, per address and per IPv6 /48, and refuses a new one that would
 * pass a cap. Admission turns the peer into keyed hashes, checks the caps and raises the counts
 * under one lock, then returns a permit carrying those same hashes. The permit's destruction, or a
 * move assignment over it, hands the hashes back so that the same entries go down again. Each held
 * permit shares ownership of the limiter, which therefore outlives it.
 */
#include "net/connection_limiter.hpp"

#include <algorithm>
#include <cstring>

#include "base/random.hpp"

namespace morvi::net {
namespace {

// Hashed in front of the address bytes: IPv4 and /64 keys share one map, and the marker keeps
// their inputs apart.
constexpr std::uint8_t kIpv4KeyMarker = 0x04;
constexpr std::uint8_t kIpv6KeyMarker = 0x06;
constexpr std::uint8_t kPrefixKeyMarker = 0x30;
constexpr std::size_t kPerIpV6PrefixBytes = 8;   // one /64 is one address
constexpr std::size_t kPerPrefixBytes = 6;       // the /48 cap

// The IPv4 address of a plain or IPv4-mapped peer; none for other IPv6 peers.
std::optional<boost::asio::ip::address_v4> as_ipv4(const IpAddress& peer) {
  if (peer.is_v4()) return peer.to_v4();
  const auto v6 = peer.to_v6();
  // Mapped addresses all begin with the same ten zero bytes: taken as IPv6, every such peer would
  // be counted as one /64 and one /48.
  if (v6.is_v4_mapped()) return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6);
  return std::nullopt;
}

// `bytes` must point to at least N readable bytes; only the first N enter the hash, so addresses
// that agree in them get the same key.
template <std::size_t N>
AdmissionKey hash_marked(const Blake3Key& key, std::uint8_t marker, const std::uint8_t* bytes) {
  ByteArray<N + 1> input{};
  input[0] = marker;
  std::memcpy(input.data() + 1, bytes, N);
  return blake3_keyed(key, input);
}

}  // namespace

std::string_view admission_refusal_label(AdmissionRefusal refusal) {
  switch (refusal) {
    case AdmissionRefusal::MaxConnections: return "max_connections";
    case AdmissionRefusal::PerPrefixCap: return "per_prefix_cap";
    case AdmissionRefusal::PerIpCap: return "per_ip_cap";
  }
  return "max_connections";
}

std::size_t ConnectionLimiter::KeyHash::operator()(const AdmissionKey& key) const noexcept {
  // Copied because the key's bytes need not be aligned for a size_t. Keys that agree here are
  // still told apart by the map's full comparison.
  std::size_t h;
  std::memcpy(&h, key.data(), sizeof h);
  return h;
}

ConnectionPermit::ConnectionPermit(std::shared_ptr<ConnectionLimiter> limiter, std::optional<AdmissionKey> per_ip_key,
                                   std::optional<AdmissionKey> per_prefix_key)
    : limiter_(std::move(limiter)), per_ip_key_(per_ip_key), per_prefix_key_(per_prefix_key) {}

ConnectionPermit& ConnectionPermit::operator=(ConnectionPermit&& other) noexcept {
  if (this != &other) {
    // The hold being overwritten is given back first, or its counts would stay up for good.
    release();
    limiter_ = std::move(other.limiter_);
    per_ip_key_ = other.per_ip_key_;
    per_prefix_key_ = other.per_prefix_key_;
  }
  return *this;
}

ConnectionPermit::~ConnectionPermit() { release(); }

void ConnectionPermit::release() {
  if (!limiter_) return;
  limiter_->release(per_ip_key_, per_prefix_key_);
  // Makes a second call do nothing. It comes after the limiter has unlocked its mutex, since this
  // may be the last owner.
  limiter_.reset();
}

std::shared_ptr<ConnectionLimiter> ConnectionLimiter::create(const LimiterCaps& caps) {
  return create_with_key(random_array<32>("OS RNG unavailable"), caps);
}

std::shared_ptr<ConnectionLimiter> ConnectionLimiter::create_with_key(const Blake3Key& key, const LimiterCaps& caps) {
  return std::make_shared<ConnectionLimiter>(Private{}, key, caps);
}

ConnectionLimiter::ConnectionLimiter(Private, const Blake3Key& key, const LimiterCaps& caps) : key_(key), caps_(caps) {}

Result<ConnectionPermit, AdmissionRefusal> ConnectionLimiter::admit(const IpAddress& peer) {
  // Hash outside the lock: admission must never make releases wait on hashing.
  std::optional<AdmissionKey> per_ip_key;
  std::optional<AdmissionKey> per_prefix_key;
  const auto v4 = as_ipv4(peer);
  if (caps_.per_ip_cap > 0) {
    if (v4) {
      per_ip_key = hash_marked<4>(key_, kIpv4KeyMarker, v4->to_bytes().data());
    } else {
      per_ip_key = hash_marked<kPerIpV6PrefixBytes>(key_, kIpv6KeyMarker, peer.to_v6().to_bytes().data());
    }
  }
  if (caps_.per_prefix_cap > 0 && !v4) {
    per_prefix_key = hash_marked<kPerPrefixBytes>(key_, kPrefixKeyMarker, peer.to_v6().to_bytes().data());
  }

  // Checks and increments share one lock, so two threads cannot both take the last place.
  std::lock_guard lock(mutex_);
  if (total_ >= caps_.max_connections) return fail(AdmissionRefusal::MaxConnections);
  if (per_prefix_key) {
    // A lookup that inserts nothing, so a refusal here leaves no empty entry.
    auto it = per_prefix_.find(*per_prefix_key);
    if (it != per_prefix_.end() && it->second >= caps_.per_prefix_cap) return fail(AdmissionRefusal::PerPrefixCap);
  }
  if (per_ip_key) {
    // With a cap of 2, two connections raise the count to 2 and a third is refused until one is
    // released.
    auto [it, inserted] = per_ip_.try_emplace(*per_ip_key, 0);
    if (it->second >= caps_.per_ip_cap) {
      if (it->second == 0) per_ip_.erase(it);
      return fail(AdmissionRefusal::PerIpCap);
    }
    ++it->second;
  }
  // Raised only after the per-address check, so a refusal there holds no place in the /48.
  if (per_prefix_key) ++per_prefix_[*per_prefix_key];
  ++total_;
  return ConnectionPermit(shared_from_this(), per_ip_key, per_prefix_key);
}

void ConnectionLimiter::release(const std::optional<AdmissionKey>& per_ip_key,
                                const std::optional<AdmissionKey>& per_prefix_key) {
  // A count never goes below 0; an entry that held 1 (or 0) goes; an absent key changes nothing.
  auto release_key = [](CountMap& map, const std::optional<AdmissionKey>& key) {
    if (!key) return;
    auto it = map.find(*key);
    if (it == map.end()) return;
    if (it->second <= 1) {
      // Erasing at the last release limits the map to addresses with open connections.
      map.erase(it);
    } else {
      --it->second;
    }
  };
  std::lock_guard lock(mutex_);
  if (total_ > 0) --total_;
  release_key(per_ip_, per_ip_key);
  release_key(per_prefix_, per_prefix_key);
}

ConnectionLimiter::Counts ConnectionLimiter::counts() const {
  std::lock_guard lock(mutex_);
  return Counts{total_, per_ip_.size(), per_prefix_.size()};
}

}  // namespace morvi::net
