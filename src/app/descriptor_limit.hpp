#pragma once
// The descriptors the relay may open (RLIMIT_NOFILE). A service manager's usual soft limit
// (1024) is far below max_connections while its hard limit is not, so the soft limit is
// raised to the hard one first thing. Once start-up has opened what it keeps (standard
// streams, the event loops' descriptors, the listeners, the signal pipe, a decoy root), what
// is left must hold at least one client connection, else start-up stops naming the limit; a
// limit that cannot hold max_connections is warned about once, with the numbers.

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "base/result.hpp"
#include "config/server_config.hpp"

namespace morvi::app {

// The soft and hard limits; kUnlimitedDescriptors stands for RLIM_INFINITY.
struct DescriptorLimit {
  std::uint64_t soft_at_start = 0;  // before raise_descriptor_limit
  std::uint64_t soft = 0;
  std::uint64_t hard = 0;
};
inline constexpr std::uint64_t kUnlimitedDescriptors = ~std::uint64_t{0};

// Descriptors the running relay may hold beyond what start-up left open and its connections
// (not counting the metrics scrapes): the blocking pool's file work (a queue save's temporary
// file and directory, a certificate reload's two files, the ACME cache files, the ACME
// client's connection and its name lookups).
inline constexpr std::uint64_t kFileWorkDescriptors = 16;

// Raises the soft limit to the hard one. Call it before the event loops are made. None when
// the limits cannot be read; when the soft one cannot be raised (a hard limit the kernel does
// not allow, above fs.nr_open), the limit in force is returned.
std::optional<DescriptorLimit> raise_descriptor_limit();

// Descriptors one client connection holds: its socket, also through a lingering close (which
// keeps the admission permit with it, so lingering sockets stay within max_connections), and,
// while a decoy answer is read from [server.decoy] root, that file.
std::uint64_t descriptors_per_connection(const config::ServerConfig& config);

// What the running relay opens for itself later: up to 8 metrics scrapes when the endpoint is
// enabled, the file work above, and the accept of a connection over max_connections, which is
// refused at once (without a free descriptor, the accept fails instead, ten times a second).
std::uint64_t descriptors_used_later(const config::ServerConfig& config);

// The open descriptors numbered below `limit` (new descriptors take the free numbers below it).
std::uint64_t open_descriptors_below(std::uint64_t limit);

struct DescriptorRoom {
  DescriptorLimit limit;
  std::uint64_t open = 0;   // open once start-up is over
  std::uint64_t later = 0;  // descriptors_used_later
  std::uint64_t per_connection = 1;
  std::uint64_t max_connections = 0;
};

struct DescriptorVerdict {
  std::optional<Error> refusal;        // not even one client connection fits
  std::optional<std::string> warning;  // max_connections does not fit
};

// "open-file limit {soft} (RLIMIT_NOFILE, hard limit {hard}) leaves no room for a client
// connection: ..." when fewer than per_connection + 1 descriptors are free (the accept loop
// needs one free to wait for the next connection); otherwise a warning when the limit is below
// open + later + max_connections × per_connection.
DescriptorVerdict judge_descriptor_room(const DescriptorRoom& room);

// At the end of start-up: counts what is open, logs the warning at WARN or returns the
// refusal. Nothing to judge when the limits could not be read.
Status check_descriptor_room(const std::optional<DescriptorLimit>& limit, const config::ServerConfig& config);

}  // namespace morvi::app
