#pragma once
// Reads the PROXY protocol v2 header at the start of an accepted connection, exactly the
// header's bytes and nothing after them, within one time limit (5 s).

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <optional>

#include "app/proxy_header.hpp"
#include "base/result.hpp"
#include "base/tcp_endpoint.hpp"

namespace morvi::app {

inline constexpr std::chrono::seconds kProxyHeaderTimeout{5};

// The client address the header names (none for LOCAL or an unspecified family), or the
// parser's refusal, or: Truncated when the peer closes inside the header, Timeout when the
// whole header has not arrived within `limit`, ReadError for any other read failure. On
// success the socket is positioned at the first byte after the header.
boost::asio::awaitable<Result<std::optional<IpAddress>, ProxyHeaderError>> read_proxy_header(
    boost::asio::ip::tcp::socket& socket, std::chrono::steady_clock::duration limit = kProxyHeaderTimeout);

}  // namespace morvi::app
