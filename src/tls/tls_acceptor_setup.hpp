#pragma once
// What TLS set-up hands to every accept task: the shared server configuration, the ACME
// validation configuration (ACME mode only) and the handshake time limit. Immutable once
// built; each accept task holds a copy.

#include <chrono>
#include <memory>

namespace morvi::tls {

class TlsServerConfig;

struct TlsAcceptorSetup {
  std::shared_ptr<const TlsServerConfig> config;
  std::shared_ptr<const TlsServerConfig> acme_challenge_config;  // ACME mode only
  std::chrono::seconds handshake_timeout{10};
};

}  // namespace morvi::tls
