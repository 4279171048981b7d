#pragma once
// The sizes of the relay-wide pending-ask table, derived from three configuration keys.

#include <cstdint>

#include "config/server_config.hpp"

namespace morvi::config {

struct PendingLimits {
  std::uint64_t total = 0;             // max_pending_circuit_targets
  std::uint64_t blind_per_source = 0;  // the key when set, else min(total, 4096)
  std::uint64_t unreserved = 0;        // total minus the identity reserve, at least 1

  bool operator==(const PendingLimits&) const = default;
};

// Blinded asks of one source when max_pending_blind_per_source is not set, before the total.
inline constexpr std::uint64_t kDefaultBlindPerSourceCap = 4096;

// Cannot overflow for a configuration that passed ServerConfig::validate.
PendingLimits derive_pending_limits(const ServerConfig& config);

}  // namespace morvi::config
