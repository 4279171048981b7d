#pragma once
// ServerConfig: the whole relay configuration, the keys of [server] (merged over the file's
// top level) plus the two flags only the command line sets. Built by load_config /
// parse_server_config, adjusted once by start-up, then shared read-only.

#include <cstdint>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "base/socket_address.hpp"
#include "config/sub_table_settings.hpp"

namespace morvi::config {

// A removed key whose value no longer matters: only its presence is kept, so the checks can
// name it instead of the reader refusing it as unknown.
struct RemovedSetting {
  bool operator==(const RemovedSetting&) const = default;
};

struct ServerConfig {
  SocketAddress bind_addr = SocketAddress::v4({0, 0, 0, 0}, 8443);
  std::uint64_t max_connections = 10000;
  std::uint64_t rate_limit_bps = 1048576;
  std::optional<std::uint64_t> circuit_ttl_secs;  // accepted, ignored, warned about
  std::uint64_t connection_timeout_secs = 300;
  std::uint64_t max_connections_per_ip = 64;
  std::uint64_t max_message_bytes = 4194304;
  std::uint64_t max_connections_per_ipv6_48 = 256;
  std::uint64_t identification_timeout_secs = 15;
  std::uint64_t max_pending_circuit_targets = 18000;
  std::uint64_t max_circuits_per_connection = 256;
  std::uint64_t max_circuits = 200000;
  std::uint64_t max_pending_per_connection = 32;
  std::uint64_t max_pending_per_source = 1024;
  std::optional<std::uint64_t> max_pending_blind_per_connection;
  std::optional<std::uint64_t> max_pending_blind_per_source;
  std::uint32_t blind_ask_burst = 64;
  std::uint32_t blind_ask_refill_per_sec = 8;
  std::uint8_t pending_identity_reserve_percent = 25;
  std::optional<std::uint64_t> max_circuits_per_source;
  bool proxy_protocol = false;
  std::optional<RemovedSetting> trusted_proxy;
  std::uint64_t offline_queue_max_total_bytes = 268435456;
  std::uint64_t offline_queue_max_bytes_per_recipient = 16777216;
  std::uint64_t outbound_budget_bytes = 1073741824;
  std::uint64_t buffer_budget_bytes = 536870912;
  std::string websocket_path = "/";
  std::optional<std::uint16_t> public_port;
  std::optional<TlsConfig> tls;
  AcmeConfig acme;
  std::uint64_t tls_handshake_timeout_secs = 10;
  std::optional<RemovedSetting> redis_url;
  std::optional<std::string> message_queue_persist_path;  // removed; still read for cleanup
  OfflineQueueConfig offline_queue;
  std::optional<std::string> dev_origin;
  std::optional<std::string> relay_identity_path;
  LoggingConfig logging;
  MetricsConfig metrics;
  DecoyConfig decoy;

  // Set from the command line only; a file naming them is refused as having unknown keys.
  bool no_tls = false;
  bool insecure_public_plaintext = false;

  // Every range and cross-key rule, in a fixed order; the error is the first broken rule's
  // message, without causes. Changes nothing.
  Status validate() const;

  bool operator==(const ServerConfig&) const = default;
};

}  // namespace morvi::config
