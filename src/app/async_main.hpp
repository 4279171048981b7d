#pragma once
// The start-up sequence, from the parsed command line to the running main loop, in a fixed
// order: log subscriber, panic hook, core dumps off, banner, configuration file, command-line
// overrides, default relay-identity path; then either exactly one one-shot command, or the
// checks of a normal start, build_server_state and the main loop. The error is what `main`
// prints ("Error: ..." and its causes, status 1).

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <vector>

#include "app/descriptor_limit.hpp"
#include "app/standard_streams.hpp"
#include "base/result.hpp"
#include "net/blocking_pool.hpp"
#include "net/event_loops.hpp"
#include "tls/library_contexts.hpp"

namespace morvi::app {

inline constexpr std::string_view kNoTlsConfigHint =
    "--no-tls needs a config file with [server] dev_origin (e.g. \"ws://127.0.0.1:18443\"); pass it with --config";

// `args` holds the program name first. A refused command line, --help and --version print
// their text and end the process here (status 2, 0, 0). `blocking` is the runtime's pool
// for blocking file work; `loops` its event loops (this runs on the first), `tls_contexts`
// their OpenSSL library contexts (which the caller keeps until the loops' threads ended);
// `streams` what the process was given as standard descriptors (a one-shot command's result
// that cannot reach standard output is an error); `descriptors` the descriptor limit as
// raise_descriptor_limit left it (none when it could not be read).
boost::asio::awaitable<Status> async_main(std::vector<std::string> args, net::BlockingPool& blocking, net::EventLoops& loops,
                                          std::shared_ptr<tls::LibraryContexts> tls_contexts, StandardStreams streams,
                                          std::optional<DescriptorLimit> descriptors);

}  // namespace morvi::app
