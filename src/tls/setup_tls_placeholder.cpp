// Stand-in for the TLS layer until it lands: plaintext mode works, every certificate mode
// is refused at start-up with a clear message. Delete this file when setup_tls is
// implemented for real.
#include "tls/setup_tls.hpp"

#include "config/tls_mode.hpp"

namespace morvi::tls {

boost::asio::awaitable<Result<TlsAcceptorHandle>> setup_tls(const config::ServerConfig& config) {
  auto mode = config::validate_tls_settings(config);
  if (!mode) co_return fail(std::move(mode).error());
  if (std::holds_alternative<config::TlsMode::NoTls>(mode->value)) co_return TlsAcceptorHandle{};
  co_return fail(Error("TLS is not available in this build yet: start with --no-tls for local development"));
}

}  // namespace morvi::tls
