#pragma once
// Admission of accepted TCP connections under three caps: connections open at once, open
// from one address (one IPv4 address or one IPv6 /64) and open from one IPv6 /48. An
// admitted connection holds a ConnectionPermit for its whole life; dropping the permit, on
// any thread, gives its counts back.
//
// Addresses are counted under keyed hashes (the limiter's random key), never stored. The
// same key also keys the traffic SourceKey of each connection.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "base/blake3_hash.hpp"
#include "base/bytes.hpp"
#include "base/result.hpp"
#include "base/tcp_endpoint.hpp"

namespace morvi::net {

struct LimiterCaps {
  std::uint64_t max_connections = 1;  // [server] max_connections (at least 1)
  std::uint64_t per_ip_cap = 0;       // max_connections_per_ip; 0 = off
  std::uint64_t per_prefix_cap = 0;   // max_connections_per_ipv6_48; 0 = off
};

// Why a connection was refused, checked in this order.
enum class AdmissionRefusal { MaxConnections, PerPrefixCap, PerIpCap };

// The rejection label counted for a refusal: "max_connections", "per_prefix_cap", "per_ip_cap".
std::string_view admission_refusal_label(AdmissionRefusal refusal);

using AdmissionKey = ByteArray<32>;

class ConnectionLimiter;

// One admitted connection's hold on the limiter. Move-only; released when destroyed.
class ConnectionPermit {
 public:
  ConnectionPermit(ConnectionPermit&& other) noexcept = default;
  ConnectionPermit& operator=(ConnectionPermit&& other) noexcept;
  ConnectionPermit(const ConnectionPermit&) = delete;
  ConnectionPermit& operator=(const ConnectionPermit&) = delete;
  ~ConnectionPermit();

  // The keys this permit is counted under (present only where that cap is on and applies).
  const std::optional<AdmissionKey>& per_ip_key() const { return per_ip_key_; }
  const std::optional<AdmissionKey>& per_prefix_key() const { return per_prefix_key_; }

 private:
  friend class ConnectionLimiter;
  ConnectionPermit(std::shared_ptr<ConnectionLimiter> limiter, std::optional<AdmissionKey> per_ip_key,
                   std::optional<AdmissionKey> per_prefix_key);
  void release();

  std::shared_ptr<ConnectionLimiter> limiter_;  // null once released or moved from
  std::optional<AdmissionKey> per_ip_key_;
  std::optional<AdmissionKey> per_prefix_key_;
};

class ConnectionLimiter : public std::enable_shared_from_this<ConnectionLimiter> {
  struct Private {};

 public:
  // Draws the 32-byte key from the operating system; a failure panics with
  // "OS RNG unavailable" (a fatal stop at start-up).
  static std::shared_ptr<ConnectionLimiter> create(const LimiterCaps& caps);
  static std::shared_ptr<ConnectionLimiter> create_with_key(const Blake3Key& key, const LimiterCaps& caps);

  ConnectionLimiter(Private, const Blake3Key& key, const LimiterCaps& caps);

  // Admits a connection from the socket peer `peer` (never a PROXY address) or says which
  // cap refused it. Never waits except for the short limiter lock.
  Result<ConnectionPermit, AdmissionRefusal> admit(const IpAddress& peer);

  const Blake3Key& key() const { return key_; }

  struct Counts {
    std::uint64_t total;
    std::size_t per_ip_entries;
    std::size_t per_prefix_entries;
  };
  Counts counts() const;

 private:
  friend class ConnectionPermit;
  void release(const std::optional<AdmissionKey>& per_ip_key, const std::optional<AdmissionKey>& per_prefix_key);

  // The keys are keyed hash outputs, uniformly distributed: their first bytes hash well.
  struct KeyHash {
    std::size_t operator()(const AdmissionKey& key) const noexcept;
  };
  using CountMap = std::unordered_map<AdmissionKey, std::uint64_t, KeyHash>;

  const Blake3Key key_;
  const LimiterCaps caps_;
  mutable std::mutex mutex_;  // guards the three counts together; never held across a suspension
  CountMap per_ip_;
  CountMap per_prefix_;
  std::uint64_t total_ = 0;
};

}  // namespace morvi::net
