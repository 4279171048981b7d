#pragma once
// The endpoint clients must dial, decided from the configuration alone: the relay's public
// host name ([server.decoy] host, else the first [server.acme] domain, normalised), then ":"
// and the public port unless none applies or it is 443. The port is public_port when set,
// none behind a PROXY front end, else the port of bind_addr.

#include <string>
#include <string_view>

#include "base/result.hpp"
#include "config/server_config.hpp"

namespace morvi::identity {

inline constexpr std::string_view kInviteHostMessage =
    "--print-invite needs this relay's public host name: set `host` under [server.decoy] in the config file (for "
    "example host = \"relay.example.org\"), or list the domain under [server.acme] domains";

// "relay.example.org" or "relay.example.org:8443" (an IPv6 host in brackets); the host
// message, "[server.decoy] host {} is not a DNS name or an IP address" (or "[server.acme]
// domains entry {} ...", the configured text quoted), or "public_port must be between 1 and
// 65535" for a public_port of 0 (the host is checked first). With ACME enabled, a host taken
// from the domains passes start-up's rule first (config::check_acme_domain, its message).
Result<std::string> invite_endpoint(const config::ServerConfig& config);

}  // namespace morvi::identity
