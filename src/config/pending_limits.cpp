/*
 * Works the three sizes out of the configured total in integer arithmetic.
 */
#include "config/pending_limits.hpp"

#include <algorithm>

namespace morvi::config {

PendingLimits derive_pending_limits(const ServerConfig& config) {
  PendingLimits limits;
  limits.total = config.max_pending_circuit_targets;
  limits.blind_per_source = config.max_pending_blind_per_source.value_or(
      std::min(limits.total, kDefaultBlindPerSourceCap));
  // Rounds down: 18000 at 25 percent reserves 4500 and leaves 13500 unreserved.
  const std::uint64_t reserve = limits.total * config.pending_identity_reserve_percent / 100;
  limits.unreserved = std::max<std::uint64_t>(limits.total - reserve, 1);
  return limits;
}

}  // namespace morvi::config
