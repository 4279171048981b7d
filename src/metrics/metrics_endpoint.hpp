#pragma once
// The metrics endpoint: a plain HTTP/1.1 listener that answers every request, whatever its
// method, path or body, with 200, Content-Type "text/plain; version=0.0.4" and the current
// exposition of the process-wide metrics.
//
// Its resources are bounded whatever clients do: at most kMaxMetricsConnections sockets at
// once (a permit is taken before each accept, so extra clients wait in the kernel's listen
// queue), a request head due within kMetricsHeaderReadTimeout, every connection cut off
// kMetricsConnectionTimeout after its accept, and a pause of kMetricsAcceptRetryPause after a
// failed accept instead of a busy loop.

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>

#include "base/socket_address.hpp"

namespace morvi::metrics {

inline constexpr std::size_t kMaxMetricsConnections = 8;
inline constexpr std::chrono::milliseconds kMetricsHeaderReadTimeout{5'000};
inline constexpr std::chrono::milliseconds kMetricsConnectionTimeout{30'000};
inline constexpr std::chrono::milliseconds kMetricsAcceptRetryPause{100};

// Binds the listener at once, then spawns the endpoint's accept task, detached, on `executor`
// (each connection then runs on a strand of its own, so a multi-threaded runtime is fine).
// Nothing waits for the task or stops it: it serves until the process exits. Logs INFO
// "Metrics endpoint listening on {bind_addr}" once listening; a bind failure is logged at
// ERROR "Metrics endpoint failed on {bind_addr}: {OS error text}" (for a refused port below
// 1024, followed by how a service user may bind it) and spawns nothing, leaving the rest of
// the process running.
void spawn_metrics_server(const boost::asio::any_io_executor& executor, const SocketAddress& bind_addr);

// Test hooks: shorter timeouts, and the port the listener actually got (for port 0).
struct MetricsEndpointOptionsForTest {
  std::chrono::milliseconds header_read_timeout = kMetricsHeaderReadTimeout;
  std::chrono::milliseconds connection_timeout = kMetricsConnectionTimeout;
  // Called on the endpoint's executor after a successful bind, before the first accept.
  std::function<void(std::uint16_t port)> on_listening;
};
void spawn_metrics_server_for_test(const boost::asio::any_io_executor& executor,
                                   const SocketAddress& bind_addr,
                                   MetricsEndpointOptionsForTest options);

}  // namespace morvi::metrics
