#pragma once
// Reads the PROXY protocol v2 header at the start of an accepted connection, within 5 s in
// all, reading exactly the header's bytes so the stream is left at the first TLS or HTTP
// byte. Result: the client's address and port (none for LOCAL or an unspecified family) or
// the reason the header was refused (Timeout, Truncated and ReadError besides the parser's
// own).

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <optional>

#include "app/proxy_header.hpp"
#include "base/result.hpp"
#include "base/tcp_endpoint.hpp"

namespace morvi::app {

inline constexpr std::chrono::seconds kProxyHeaderTimeout{5};

boost::asio::awaitable<Result<std::optional<TcpEndpoint>, ProxyHeaderError>> read_proxy_header(
    boost::asio::ip::tcp::socket& stream, std::chrono::steady_clock::duration limit = kProxyHeaderTimeout);

}  // namespace morvi::app
