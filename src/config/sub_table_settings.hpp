#pragma once
// The six sub-tables of [server]: [server.tls], [server.acme], [server.offline_queue],
// [server.logging], [server.metrics] and [server.decoy]. Field order is declaration order:
// the unknown-key message lists keys in it and the array form of a table fills it by position.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/socket_address.hpp"

namespace morvi::config {

struct TlsConfig {
  std::optional<std::string> cert_path;
  std::optional<std::string> key_path;
  bool session_tickets = true;

  bool operator==(const TlsConfig&) const = default;
};

struct AcmeConfig {
  bool enabled = false;
  std::vector<std::string> domains;
  std::vector<std::string> contacts;
  std::string cache_dir = "/var/lib/morvi/acme";
  bool staging = false;

  bool operator==(const AcmeConfig&) const = default;
};

struct OfflineQueueConfig {
  std::uint64_t ttl_secs = 259200;
  std::uint64_t knock_budget_bytes = 16777216;
  bool persist = false;
  std::optional<std::string> persist_path;
  std::optional<std::string> persist_key_path;
  bool allow_persistent_key = false;

  bool operator==(const OfflineQueueConfig&) const = default;
};

// `format` and `output` are accepted so that old files keep loading; they change nothing.
struct LoggingConfig {
  std::string format = "json";
  std::string output = "stdout";
  bool log_client_ips = false;

  bool operator==(const LoggingConfig&) const = default;
};

struct MetricsConfig {
  bool enabled = true;
  SocketAddress bind_addr = SocketAddress::v4({127, 0, 0, 1}, 9090);
  bool allow_public = false;

  bool operator==(const MetricsConfig&) const = default;
};

struct DecoyConfig {
  bool enabled = true;
  std::optional<std::string> root;
  std::optional<std::string> host;
  std::string server_header = "nginx/1.24.0";
  std::uint64_t write_timeout_secs = 30;

  bool operator==(const DecoyConfig&) const = default;
};

}  // namespace morvi::config
