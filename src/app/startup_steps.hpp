#pragma once
// The small steps of the start-up sequence, each its own function so it can be checked
// alone: core dumps off, the command-line overrides, the default relay-identity path and
// the metrics address test.

#include <optional>
#include <string>

#include "base/socket_address.hpp"
#include "config/cli.hpp"
#include "config/server_config.hpp"

namespace morvi::app {

inline constexpr std::string_view kRelayIdentityFileName = "relay_identity.key";
inline constexpr std::string_view kDefaultConfigDir = "/etc/morvi";

// Sets both core-file limits to 0 unless they already are; WARN "Could not fully disable
// core dumps: {}" when reading or changing them fails.
void disable_core_dumps();

// --bind, --public-port, then --no-tls (with its WARN when the file configured TLS or ACME).
void apply_cli_overrides(config::ServerConfig& config, const config::Cli& cli);

// "relay_identity.key" in the --config file's directory as written, else in /etc/morvi
// when /etc/morvi/server.toml exists, else in ".".
std::string default_relay_identity_path(const std::optional<std::string>& config_arg, bool default_config_exists);

// How hints show a command of this relay: "morvi-server", followed by "-c FILE" when the
// configuration was named on the command line (quoted for a POSIX shell where it needs it), so
// that a hint run as written reads the same configuration.
std::string relay_command(const std::optional<std::string>& config_arg);

// The metrics warning's own loopback test: IPv4 127.0.0.0/8 or exactly ::1 (a mapped
// address counts as not loopback).
bool is_plain_loopback(const SocketAddress& address);

}  // namespace morvi::app
