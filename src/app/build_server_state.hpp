#pragma once
// The start-up step that turns the validated configuration into a running server's parts:
// the plaintext binding (with --no-tls), the relay identity, TLS, the bound client listener,
// the decoy settings (checked and rendered in every configuration), the connection limiter,
// the shared tables, the shutdown signals and, with persistence, the restored offline queue.
// The first failure is returned and ends start-up; a certificate problem never leaves a bound
// port behind, since TLS is set up before binding.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/setup_tls.hpp"
#include "base/result.hpp"
#include "config/server_config.hpp"
#include "decoy/decoy_settings.hpp"
#include "net/connection_limiter.hpp"
#include "signaling/fs_probe.hpp"
#include "signaling/queue_persistence.hpp"
#include "state/server_state.hpp"

namespace morvi::app {

struct BuiltServer {
  boost::asio::ip::tcp::acceptor listener;
  state::ServerState state;
  TlsAcceptorHandle tls;  // null with --no-tls
  decoy::DecoySettings decoy;
  std::shared_ptr<net::ConnectionLimiter> limiter;
  // Present exactly with [server.offline_queue] persist = true.
  std::shared_ptr<signaling::QueuePersistence> persistence;
  // SIGTERM and SIGINT, caught from before the restore on: the restore deletes the queue
  // file, so a signal after it must wait for the main loop, whose shutdown saves the queues
  // again. Until then a signal stops the process at once (a slow TLS set-up, say).
  std::unique_ptr<boost::asio::signal_set> sigterm;
  std::unique_ptr<boost::asio::signal_set> sigint;
};

// The example origin the plaintext checks quote.
inline constexpr std::string_view kDevOriginExample = "ws://127.0.0.1:18443";
inline constexpr std::string_view kNoTlsBindingLabel = "morvi/conn-binding/no-tls/v1";
// The knock store's per-sender share never drops below one knock.
inline constexpr std::uint64_t kMinKnockSenderShare = 5120;
inline constexpr std::uint64_t kKnockShareDivisor = 16;

// BLAKE3 of the label, 0x00 and the canonical dev_origin; or the start-up error for an
// unset, unreadable or empty origin.
Result<state::ConnectionBinding> no_tls_binding_for(const config::ServerConfig& config);

// The decoy host: [server.decoy] host, else the first ACME domain, normalised; none when
// neither is given or the result is empty.
std::optional<std::string> configured_decoy_host(const config::ServerConfig& config);

// The decoy checks of start-up and the settings they give (the site not yet rendered). A root
// that would expose the relay's own files (decoy_root_exposure.hpp) is refused; `config_file`
// is the configuration file the server was started with.
Status check_websocket_path(const std::string& path);
Result<decoy::DecoySettings> checked_decoy_settings(const config::ServerConfig& config,
                                                   const std::filesystem::path& config_file);

// The queue file is read and deleted at start-up and replaced by every save, so its resolved
// path must be none of the relay's own files nor its certificate (queue_guarded_files in
// relay_private_paths.hpp) and lie in none of their directories: "offline_queue.persist_path
// {} names the relay's own {}" or "... lies in the relay's own {}" (the configured text, then
// the relay's path), and why.
Status check_queue_data_path(std::string_view configured, const std::filesystem::path& data_path,
                             const std::vector<std::filesystem::path>& own_files);

// Test only: when this environment variable holds a number of milliseconds (at most 60000),
// start-up pauses that long after the offline-queue restore, to hold open the window between
// the restore and the main loop.
inline constexpr const char* kTestPauseAfterRestoreEnv = "MORVI_TEST_PAUSE_AFTER_RESTORE_MS";

// knock_budget_bytes / 16, at least 5120.
std::uint64_t knock_sender_share(std::uint64_t knock_budget_bytes);

// Runs on the runtime that will serve the listener. `blocking` posts to the process's
// blocking pool (the ACME cache uses it for the life of the process); `fs_probe` answers the
// queue-key checks (the operating system's in a normal start); `config_file` is the file the
// configuration was loaded from; `contexts` the event loops' library contexts for TLS
// (tls/library_contexts.hpp), if any.
boost::asio::awaitable<Result<BuiltServer>> build_server_state(
    config::ServerConfig config, net::BlockingPost blocking, const signaling::FsProbe& fs_probe,
    std::filesystem::path config_file, std::shared_ptr<tls::LibraryContexts> contexts = nullptr);

}  // namespace morvi::app
