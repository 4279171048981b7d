#include "identity/invite_endpoint.hpp"

#include <fmt/format.h>

#include <optional>
#include <string_view>

#include "config/quoted_text.hpp"
#include "config/tls_mode.hpp"
#include "core/invite.hpp"
#include "decoy/normalize_host.hpp"

namespace morvi::identity {

namespace {
constexpr std::uint16_t kDefaultHttpsPort = 443;
}

Result<std::string> invite_endpoint(const config::ServerConfig& config) {
  std::optional<std::string> raw = config.decoy.host;
  std::string_view source = "[server.decoy] host";
  if (!raw && !config.acme.domains.empty()) {
    raw = config.acme.domains.front();
    source = "[server.acme] domains entry";
    // While ACME is on, the relay serves only certificates for names start-up accepted: an
    // invite for any other host would name a relay that never runs that way.
    if (config.acme.enabled) MORVI_TRY(config::check_acme_domain(*raw));
  }
  if (!raw) return fail(Error(std::string(kInviteHostMessage)));
  const std::string normalised = decoy::normalize_host(*raw);
  if (normalised.empty()) return fail(Error(std::string(kInviteHostMessage)));
  // A host that holds a path or a port ("relay.example/x") would put the port into the path of
  // a link that still looks valid.
  const std::optional<std::string> host = core::relay_address_host(normalised);
  if (!host) {
    return fail(Error(fmt::format("{} {} is not a DNS name or an IP address", source, config::quoted_text(*raw))));
  }

  std::uint16_t port = 0;
  if (config.public_port) {
    if (*config.public_port == 0) return fail(Error("public_port must be between 1 and 65535"));
    port = *config.public_port;
  } else if (config.proxy_protocol) {
    return *host;
  } else {
    port = config.bind_addr.port();
  }
  if (port == kDefaultHttpsPort) return *host;
  return fmt::format("{}:{}", *host, port);
}

}  // namespace morvi::identity
