// ServerConfig::validate: every range and cross-key rule, in the order operators see them.
#include <fmt/format.h>

#include "config/bind_overlap.hpp"
#include "config/dev_origin_port.hpp"
#include "config/loopback.hpp"
#include "config/server_config.hpp"
#include "core/origin.hpp"

namespace morvi::config {
namespace {

// Fixed ends of the ranges tested in validate; where a limit depends on another key, the
// configured value is used there instead. Each number is itself inside its range: a
// max_pending_circuit_targets of 1000000 passes and 1000001 is refused.
constexpr std::uint64_t kMaxPendingCircuitTargets = 1000000;
constexpr std::uint64_t kMaxCircuitsPerConnection = 65536;
constexpr std::uint64_t kMaxCircuits = 10000000;
constexpr std::uint64_t kMaxBlindAskBurst = 65536;
constexpr std::uint64_t kMaxBlindAskRefillPerSec = 10000;
constexpr std::uint64_t kMaxIdentityReservePercent = 90;
constexpr std::uint64_t kMaxIdentificationTimeoutSecs = 300;
constexpr std::uint64_t kMinRateLimitBps = 1024;
constexpr std::uint64_t kMinMessageBytes = 65536;
// 64 MiB. It has to stay at or below kMaxBudgetBytes, because buffer_budget_bytes must lie between
// the configured max_message_bytes and that ceiling; a larger value here could leave no budget
// that passes.
constexpr std::uint64_t kMaxMessageBytes = 67108864;
constexpr std::uint64_t kMinConnectionTimeoutSecs = 60;
constexpr std::uint64_t kMaxConnectionTimeoutSecs = 86400;
constexpr std::uint64_t kMinOutboundBudgetBytes = 16777216;  // one connection's send queue
// 64 GiB, the shared ceiling of outbound_budget_bytes and buffer_budget_bytes.
constexpr std::uint64_t kMaxBudgetBytes = 68719476736;
constexpr std::uint64_t kMinOfflineTtlSecs = 3600;
constexpr std::uint64_t kMaxOfflineTtlSecs = 259200;
constexpr std::uint64_t kKnockBytes = 5120;

// Only builds the failed Status. It is the caller's return that ends validation, so a call without
// return would let the bad value through.
Status broken(std::string message) { return fail(Error(std::move(message))); }

// Both ends are included. When low is above high nothing passes, which matters where high is a
// configured value: between(5, 1, 0) is false although 5 is a reasonable number.
bool between(std::uint64_t value, std::uint64_t low, std::uint64_t high) {
  return value >= low && value <= high;
}

}  // namespace

// Stops at the first broken rule, so an operator with several mistakes sees them one run at a
// time. The order matters beyond the messages: several rules use another key as their bound, and
// that key is mostly checked first so that the error names the real culprit. A new rule that leans
// on another key belongs after that key's own check.
Status ServerConfig::validate() const {
  // Checked whenever the key is set, with or without no_tls. The leading test also guards both
  // dereferences.
  if (dev_origin && (!core::normalize_origin(*dev_origin) || !dev_origin_port_is_valid(*dev_origin))) {
    return broken("dev_origin must look like \"ws://127.0.0.1:18443\"");
  }
  if (!dev_origin && no_tls) {
    return broken(
        "--no-tls requires [server] dev_origin (e.g. \"ws://127.0.0.1:18443\"): connection "
        "proofs are bound to it in plaintext mode");
  }
  if (max_connections < 1) return broken("max_connections must be at least 1");
  // Zero passes because it is below any valid max_connections, which is how the cap is switched
  // off. A cap equal to max_connections passes too.
  if (max_connections_per_ip > max_connections) {
    return broken(fmt::format(
        "max_connections_per_ip ({}) must not exceed max_connections ({}); use 0 to disable the "
        "per-address cap",
        max_connections_per_ip, max_connections));
  }
  if (public_port && *public_port == 0) return broken("public_port must be between 1 and 65535");
  // Looks for the placeholder anywhere in the path, so "/CHANGE-ME-relay" is refused as well. The
  // match is case-sensitive.
  if (websocket_path.find("CHANGE-ME") != std::string::npos) {
    return broken(
        "websocket_path still contains the template placeholder \"CHANGE-ME\": set it to a long "
        "random path (e.g. \"/\" + `openssl rand -base64 24 | tr '+/' '-_'`) and put the same "
        "path in clients' server URL");
  }
  if (max_connections_per_ipv6_48 > max_connections) {
    return broken(fmt::format(
        "max_connections_per_ipv6_48 ({}) must not exceed max_connections ({}); use 0 to disable "
        "the /48 cap",
        max_connections_per_ipv6_48, max_connections));
  }
  // Must precede the pending limits below, which use this value as their upper bound. If it were
  // still 0 there, max_pending_per_connection would be blamed for a range of 1 to 0 that no value
  // can meet.
  if (!between(max_pending_circuit_targets, 1, kMaxPendingCircuitTargets)) {
    return broken(fmt::format("max_pending_circuit_targets must be between 1 and {} (got {})",
                              kMaxPendingCircuitTargets, max_pending_circuit_targets));
  }
  if (!between(max_circuits_per_connection, 1, kMaxCircuitsPerConnection)) {
    return broken(fmt::format("max_circuits_per_connection must be between 1 and {} (got {})",
                              kMaxCircuitsPerConnection, max_circuits_per_connection));
  }
  // The minimum of 2 keeps the range of max_circuits_per_source, 2 to max_circuits, from being
  // empty.
  if (!between(max_circuits, 2, kMaxCircuits)) {
    return broken(fmt::format("max_circuits must be between 2 and {} (got {})", kMaxCircuits, max_circuits));
  }
  if (!between(max_pending_per_connection, 1, max_pending_circuit_targets)) {
    return broken(fmt::format(
        "max_pending_per_connection must be between 1 and max_pending_circuit_targets (got {})",
        max_pending_per_connection));
  }
  if (!between(max_pending_per_source, 1, max_pending_circuit_targets)) {
    return broken(fmt::format(
        "max_pending_per_source must be between 1 and max_pending_circuit_targets (got {})",
        max_pending_per_source));
  }
  // Pointers to the optional members, so that one loop and one message serve both keys without
  // copying them.
  const std::pair<std::string_view, const std::optional<std::uint64_t>*> blind_keys[] = {
      {"max_pending_blind_per_connection", &max_pending_blind_per_connection},
      {"max_pending_blind_per_source", &max_pending_blind_per_source},
  };
  // Here *value is the optional and **value its number. An unset key is skipped, while an explicit
  // 0 is refused.
  for (const auto& [name, value] : blind_keys) {
    if (*value && !between(**value, 1, max_pending_circuit_targets)) {
      return broken(fmt::format("{} must be between 1 and max_pending_circuit_targets (got {})", name, **value));
    }
  }
  if (!between(blind_ask_burst, 1, kMaxBlindAskBurst)) {
    return broken(fmt::format("blind_ask_burst must be between 1 and {} (got {})", kMaxBlindAskBurst, blind_ask_burst));
  }
  if (!between(blind_ask_refill_per_sec, 1, kMaxBlindAskRefillPerSec)) {
    return broken(fmt::format("blind_ask_refill_per_sec must be between 1 and {} (got {})",
                              kMaxBlindAskRefillPerSec, blind_ask_refill_per_sec));
  }
  // Only the upper end needs a test, as 0 is allowed: 90 passes and 91 does not.
  if (pending_identity_reserve_percent > kMaxIdentityReservePercent) {
    return broken(fmt::format("pending_identity_reserve_percent must be between 0 and {} (got {})",
                              kMaxIdentityReservePercent, pending_identity_reserve_percent));
  }
  if (max_circuits_per_source && !between(*max_circuits_per_source, 2, max_circuits)) {
    return broken(fmt::format("max_circuits_per_source must be between 2 and max_circuits (got {})",
                              *max_circuits_per_source));
  }
  // The second condition matters even when both keys are within their own ranges: 120 against a
  // connection timeout of 60 is refused. As connection_timeout_secs gets its own check later, a
  // value too small there can first show up as an error about this key.
  if (!between(identification_timeout_secs, 1, kMaxIdentificationTimeoutSecs) ||
      identification_timeout_secs > connection_timeout_secs) {
    return broken(fmt::format(
        "identification_timeout_secs must be between 1 and {} and not exceed "
        "connection_timeout_secs (got {})",
        kMaxIdentificationTimeoutSecs, identification_timeout_secs));
  }
  // A configured 0 fails here like any other low rate, unlike the per-address caps, where 0 means
  // off.
  if (rate_limit_bps < kMinRateLimitBps) {
    return broken(fmt::format(
        "rate_limit_bps must be at least {} bytes/second (got {}); there is no 'unlimited' setting",
        kMinRateLimitBps, rate_limit_bps));
  }
  if (!between(max_message_bytes, kMinMessageBytes, kMaxMessageBytes)) {
    return broken(fmt::format("max_message_bytes must be between {} and {} (got {})", kMinMessageBytes,
                              kMaxMessageBytes, max_message_bytes));
  }
  // The lower limit of 60 s spans two of the 30 s keepalive intervals.
  if (!between(connection_timeout_secs, kMinConnectionTimeoutSecs, kMaxConnectionTimeoutSecs)) {
    return broken(fmt::format(
        "connection_timeout_secs must be between {} and {} (clients send keepalives every 30 s; got {})",
        kMinConnectionTimeoutSecs, kMaxConnectionTimeoutSecs, connection_timeout_secs));
  }
  // With the next rule this forms a chain: max_message_bytes <= per recipient <= total. Either
  // queue limit can therefore hold one message of the largest size, and neither can be 0.
  if (offline_queue_max_bytes_per_recipient < max_message_bytes) {
    return broken(fmt::format("offline_queue_max_bytes_per_recipient ({}) must be at least max_message_bytes ({})",
                              offline_queue_max_bytes_per_recipient, max_message_bytes));
  }
  if (offline_queue_max_total_bytes < offline_queue_max_bytes_per_recipient) {
    return broken(fmt::format(
        "offline_queue_max_total_bytes ({}) must be at least offline_queue_max_bytes_per_recipient ({})",
        offline_queue_max_total_bytes, offline_queue_max_bytes_per_recipient));
  }
  if (!between(outbound_budget_bytes, kMinOutboundBudgetBytes, kMaxBudgetBytes)) {
    return broken(fmt::format("outbound_budget_bytes ({}) must be between {} (one connection's send queue) and {}",
                              outbound_budget_bytes, kMinOutboundBudgetBytes, kMaxBudgetBytes));
  }
  // The lower end is the configured message size, not a constant: with max_message_bytes at
  // 1048576, a budget of 1048575 is refused.
  if (!between(buffer_budget_bytes, max_message_bytes, kMaxBudgetBytes)) {
    return broken(fmt::format("buffer_budget_bytes ({}) must be between max_message_bytes ({}) and {}",
                              buffer_budget_bytes, max_message_bytes, kMaxBudgetBytes));
  }
  if (metrics.enabled && !is_loopback_addr(metrics.bind_addr) && !metrics.allow_public) {
    return broken(fmt::format(
        "metrics.bind_addr {} is not a loopback address: the metrics endpoint is unauthenticated; "
        "bind it to 127.0.0.1, or set metrics.allow_public = true and restrict access with a firewall",
        metrics.bind_addr.to_string()));
  }
  // Found here rather than as the client listener's bind error, which would blame the port
  // on whoever took it first (the metrics endpoint binds before the client listener).
  if (metrics.enabled && binds_overlap(metrics.bind_addr, bind_addr)) {
    // Setting metrics.allow_public does not lift this rule; it only waives the loopback
    // requirement above.
    return broken(fmt::format(
        "metrics.bind_addr {} and bind_addr {} overlap on port {}: the metrics endpoint and the client "
        "listener cannot both listen there; give metrics.bind_addr another port",
        metrics.bind_addr.to_string(), bind_addr.to_string(), bind_addr.port()));
  }
  // This key and the two after it are refused for being set; what they hold plays no part in the
  // decision.
  if (message_queue_persist_path) {
    return broken(
        "message_queue_persist_path was removed; queued messages are memory-only by default — see "
        "[server.offline_queue]");
  }
  if (redis_url) {
    return broken(
        "redis_url was removed: the relay never used Redis and keeps all state in its own process. "
        "Delete the redis_url line from the config");
  }
  if (trusted_proxy) {
    return broken(
        "trusted_proxy was removed: the relay no longer reads X-Forwarded-For (a TLS-terminating "
        "proxy cannot carry protocol v2, and a TCP passthrough cannot set the header). Behind a "
        "layer-4 front end on this host, set proxy_protocol = true and have the front end send "
        "PROXY protocol v2 — see config/server-behind-proxy.toml");
  }
  // Both caps must be 0, not just one. With a cap of 10 left on, the relay as a whole would stop
  // at ten connections.
  if (proxy_protocol && (max_connections_per_ip != 0 || max_connections_per_ipv6_48 != 0)) {
    return broken(fmt::format(
        "proxy_protocol = true needs max_connections_per_ip = 0 and max_connections_per_ipv6_48 = 0 "
        "(got {} and {}): every connection arrives from the front end's loopback address (127.0.0.1 "
        "or ::1), so either per-address cap would cap the whole relay. Enforce per-client connection "
        "caps in the front end (see config/server-behind-proxy.toml).",
        max_connections_per_ip, max_connections_per_ipv6_48));
  }
  if (proxy_protocol && !is_loopback_addr(bind_addr)) {
    return broken(fmt::format(
        "proxy_protocol = true with bind_addr {}: only a loopback bind is allowed (connections from "
        "any other peer are refused, so a wildcard or public bind would only expose the port). Bind "
        "127.0.0.1 or ::1 and point the front end at it.",
        bind_addr.to_string()));
  }
  // The message spells out 3600, 259200 and 72 h as text, so a change to either constant has to be
  // made there too.
  if (!between(offline_queue.ttl_secs, kMinOfflineTtlSecs, kMaxOfflineTtlSecs)) {
    return broken(fmt::format("offline_queue.ttl_secs must be between 3600 and 259200 (72 h; got {})",
                              offline_queue.ttl_secs));
  }
  // Applies whether or not persist is on. Exactly 5120 is accepted, and there is no upper limit
  // here.
  if (offline_queue.knock_budget_bytes < kKnockBytes) {
    return broken(fmt::format("offline_queue.knock_budget_bytes must be at least {} (one knock)", kKnockBytes));
  }
  // One missing path is enough to fail. Only their presence is checked, not whether the files
  // exist or can be opened, and with persist off the paths are not looked at.
  if (offline_queue.persist && (!offline_queue.persist_path || !offline_queue.persist_key_path)) {
    return broken("offline_queue.persist = true requires persist_path and persist_key_path");
  }
  // An empty Status means success, reached only when no rule above has returned.
  return {};
}

}  // namespace morvi::config
