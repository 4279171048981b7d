#include "identity/invite_endpoint.hpp"

#include <fmt/format.h>

#include <optional>

#include "decoy/normalize_host.hpp"

namespace morvi::identity {

namespace {
constexpr std::uint16_t kDefaultHttpsPort = 443;
}

Result<std::string> invite_endpoint(const config::ServerConfig& config) {
  std::optional<std::string> raw = config.decoy.host;
  if (!raw && !config.acme.domains.empty()) raw = config.acme.domains.front();
  if (!raw) return fail(Error(std::string(kInviteHostMessage)));
  std::string host = decoy::normalize_host(*raw);
  if (host.empty()) return fail(Error(std::string(kInviteHostMessage)));

  std::uint16_t port = 0;
  if (config.public_port) {
    if (*config.public_port == 0) return fail(Error("public_port must be between 1 and 65535"));
    port = *config.public_port;
  } else if (config.proxy_protocol) {
    return host;
  } else {
    port = config.bind_addr.port();
  }
  if (port == kDefaultHttpsPort) return host;
  return fmt::format("{}:{}", host, port);
}

}  // namespace morvi::identity
