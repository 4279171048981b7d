/*
 * Decides whether an accepted connection may go on. The loopback check comes before the limiter,
 * so a peer refused there takes no permit and uses up no cap. Both refusal paths count and log
 * before returning the label, which leaves the caller just the stream to close.
 */
#include "app/admission.hpp"

#include "base/log.hpp"
#include "metrics/metrics.hpp"

namespace morvi::app {

bool is_loopback_peer(const IpAddress& address) {
  if (address.is_v4()) return address.to_v4().to_bytes()[0] == 127;
  const auto v6 = address.to_v6();
  if (v6.is_loopback()) return true;
  return v6.is_v4_mapped() && v6.to_bytes()[12] == 127;
}

Result<net::ConnectionPermit, std::string_view> admit_connection(net::ConnectionLimiter& limiter, const IpAddress& peer,
                                                            bool proxy_protocol) {
  if (proxy_protocol && !is_loopback_peer(peer)) {
    metrics::record_rejection(kProxyNotLoopbackLabel);
    MORVI_LOG_WARN(log_target::kServer, "Refused a connection: proxy_protocol is on and the peer is not on loopback");
    return fail(kProxyNotLoopbackLabel);
  }
  auto admitted = limiter.admit(peer);  // the limiter's lock is released when this returns
  if (!admitted) {
    const std::string_view label = net::admission_refusal_label(admitted.error());
    metrics::record_rejection(label);
    MORVI_LOG_DEBUG(log_target::kServer, "Refusing connection: {}", label);
    return fail(label);
  }
  return std::move(admitted).value();
}

}  // namespace morvi::app
