#pragma once
// Admission of one accepted TCP connection, decided at once on the accept loop: the PROXY
// peer check (with proxy_protocol on, only a loopback front end may connect), then the
// connection limiter's caps. A refusal is counted with record_rejection under its label and
// logged (WARN for the PROXY peer, DEBUG for a cap); the caller closes the stream without
// writing to it.

#include <memory>
#include <string_view>

#include "base/result.hpp"
#include "base/tcp_endpoint.hpp"
#include "net/connection_limiter.hpp"

namespace morvi::app {

inline constexpr std::string_view kProxyNotLoopbackLabel = "proxy_not_loopback";

// IPv4 127.0.0.0/8, IPv6 ::1, or IPv4-mapped ::ffff:127.0.0.0/104.
bool is_loopback_peer(const IpAddress& address);

// A permit, or the label the refusal was counted under.
Result<net::ConnectionPermit, std::string_view> admit_connection(net::ConnectionLimiter& limiter, const IpAddress& peer,
                                                            bool proxy_protocol);

}  // namespace morvi::app
