/*
 * Builds what the main loop needs, from the TLS acceptor and listener to the shared tables, and
 * returns it as one BuiltServer. The steps run in order and the first failure ends the build;
 * whatever was made so far is released by its owner as the coroutine returns. The small check
 * functions above the coroutine turn configuration values into settings or an error naming the
 * faulty option. Partway through, the configuration moves into the shared state and is read from
 * there afterwards. Signal handling is set up before the offline queue is restored, and that order
 * protects the queue file.
 */
#include "app/build_server_state.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sodium.h>
#include <sys/stat.h>

#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "app/decoy_root_exposure.hpp"
#include "app/relay_private_paths.hpp"
#include "base/blake3_hash.hpp"
#include "base/log.hpp"
#include "base/os_error.hpp"
#include "config/unicode_space.hpp"
#include "core/origin.hpp"
#include "core/relay_pin.hpp"
#include "decoy/normalize_host.hpp"
#include "decoy/site_generator.hpp"
#include "identity/decoy_seed.hpp"
#include "identity/relay_identity_files.hpp"
#include "net/tcp_listener.hpp"

namespace morvi::app {

namespace asio = boost::asio;

namespace {

// Ends both refusals in check_queue_data_path, so that the two messages give the same reason.
constexpr std::string_view kQueuePathTail =
    ": the queue file is deleted when read and replaced when saved, so it needs a path of its own";
constexpr std::chrono::milliseconds kMaxTestPause{60'000};

// signal_set cannot be moved: it is handed out on the heap.
Result<std::unique_ptr<asio::signal_set>> signal_set_for(const asio::any_io_executor& executor, int signal_number) {
  auto signals = std::make_unique<asio::signal_set>(executor);
  boost::system::error_code ec;
  // Once registered, the signal no longer ends the process by default. Asio queues one that
  // arrives before anybody waits on the set, so it is not lost while start-up goes on.
  signals->add(signal_number, ec);
  if (ec) return fail(Error(os_error_text(ec.value())));
  return signals;
}

// The test-only pause after the restore: none unless the variable is a number of
// milliseconds within the bound.
std::optional<std::chrono::milliseconds> test_pause_after_restore() {
  const char* value = std::getenv(kTestPauseAfterRestoreEnv);
  if (value == nullptr) return std::nullopt;
  const std::string_view text(value);
  std::uint32_t millis = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), millis);
  // The whole text must be digits: "250" gives 250 ms, while "250ms" stops early, an empty value
  // gives an error, and a number too large for 32 bits gives out of range. All three mean no
  // pause.
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  const std::chrono::milliseconds pause{millis};
  // The bound is inclusive: 60000 is accepted and 60001 gives no pause.
  if (pause > kMaxTestPause) return std::nullopt;
  return pause;
}

}  // namespace

// Stands in for the binding that a TLS handshake would export. It hashes a fixed label, a zero
// byte and the origin, so it is the same for each connection and each restart with that origin.
Result<state::ConnectionBinding> no_tls_binding_for(const config::ServerConfig& config) {
  if (!config.dev_origin) return fail(Error("--no-tls requires [server] dev_origin"));
  // The normalized form is hashed, so spellings that normalize alike give the same binding.
  // Hashing the raw setting would make a mere difference in spelling change it.
  auto canonical = core::normalize_origin(*config.dev_origin);
  if (!canonical) return fail(Error(fmt::format("dev_origin must look like \"{}\"", kDevOriginExample)));
  if (canonical->empty()) return fail(Error("dev_origin is empty"));
  Blake3Hasher hasher;
  hasher.update(kNoTlsBindingLabel);
  const std::uint8_t separator = 0;
  // The zero byte marks where the label ends. Without it, "ab" followed by "c" would hash the same
  // bytes as "a" followed by "bc".
  hasher.update(ByteView(&separator, 1));
  hasher.update(*canonical);
  return hasher.finalize();
}

// An explicit decoy host wins over the first ACME domain even when it normalizes to nothing; the
// result is then none, with no second try at the domain.
std::optional<std::string> configured_decoy_host(const config::ServerConfig& config) {
  std::optional<std::string> raw = config.decoy.host;
  if (!raw && !config.acme.domains.empty()) raw = config.acme.domains.front();
  if (!raw) return std::nullopt;
  std::string host = decoy::normalize_host(*raw);
  if (host.empty()) return std::nullopt;
  return host;
}

// Accepts bytes 33 to 126 except '?' and '#', which would end the path part of a URL. Space is
// byte 32 and passes the range test, so it is refused by name. "/chat/v2" passes; "chat" and
// "/chat?x" fail.
Status check_websocket_path(const std::string& path) {
  bool ok = !path.empty() && path.front() == '/';
  for (unsigned char c : path) {
    if (c < 32 || c > 126 || c == '?' || c == '#' || c == ' ') ok = false;
  }
  if (!ok) return fail(Error("[server] websocket_path must start with '/' and be plain ASCII without '?', '#' or spaces"));
  return {};
}

// Checks the path, root, header and timeout in that order and reports the first problem. The
// rendered site is not set here; the caller adds it afterwards.
Result<decoy::DecoySettings> checked_decoy_settings(const config::ServerConfig& config,
                                                   const std::filesystem::path& config_file) {
  MORVI_TRY(check_websocket_path(config.websocket_path));
  const config::DecoyConfig& dc = config.decoy;
  decoy::DecoySettings settings;
  if (dc.root) {
    const std::string& root = *dc.root;
    if (root.empty() || root.front() != '/') {
      return fail(Error(fmt::format("[server.decoy] root must be an absolute path: {}", root)));
    }
    std::error_code ec;
    // canonical resolves symbolic links and fails when the path does not exist. The exposure check
    // therefore judges the real directory, and the stored root is that same directory even if a
    // link in the configured path is later pointed elsewhere. Error messages keep the configured
    // spelling, which the operator can find in the file.
    std::filesystem::path canonical = std::filesystem::canonical(root, ec);
    if (ec) return fail(decoy::root_unusable_error(root, ec));
    struct stat st {};
    if (::stat(canonical.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      return fail(Error(fmt::format("[server.decoy] root {} is not a directory", root)));
    }
    MORVI_TRY(check_root_exposes_nothing(root, canonical, relay_private_paths(config, config_file)));
    settings.root = canonical;
  }
  const std::string_view header = config::trim_unicode_space(dc.server_header);
  // Surrounding space was trimmed first, so a header of blanks counts as empty. Inner spaces
  // remain allowed, while a line break would split the header and is refused as a control byte.
  bool printable = !header.empty();
  for (unsigned char c : header) printable = printable && c >= 32 && c <= 126;
  if (!printable) return fail(Error("[server.decoy] server_header must be non-empty printable ASCII"));
  if (dc.write_timeout_secs == 0) return fail(Error("[server.decoy] write_timeout_secs must be > 0"));
  settings.server_header = std::string(header);
  settings.websocket_path = config.websocket_path;
  settings.write_timeout = std::chrono::seconds(dc.write_timeout_secs);
  settings.enabled = dc.enabled;
  return settings;
}

// Refuses a queue path that equals one of the given paths or lies under it. With /srv/relay/keys
// in the list, /srv/relay/keys itself gets the first message and /srv/relay/keys/queue.bin the
// second. An empty list accepts any path.
Status check_queue_data_path(std::string_view configured, const std::filesystem::path& data_path,
                             const std::vector<std::filesystem::path>& own_files) {
  for (const std::filesystem::path& own : own_files) {
    if (data_path == own) {
      return fail(Error(fmt::format("offline_queue.persist_path {} names the relay's own {}{}", configured,
                                    own.string(), kQueuePathTail)));
    }
    if (path_lies_within(data_path, own)) {
      return fail(Error(fmt::format("offline_queue.persist_path {} lies in the relay's own {}{}", configured,
                                    own.string(), kQueuePathTail)));
    }
  }
  return {};
}

// One sender's part of the knock budget: the integer quotient, rounded down, but at least the
// floor. A budget of zero therefore still yields the floor.
std::uint64_t knock_sender_share(std::uint64_t knock_budget_bytes) {
  return std::max(knock_budget_bytes / kKnockShareDivisor, kMinKnockSenderShare);
}

asio::awaitable<Result<BuiltServer>> build_server_state(config::ServerConfig config, net::BlockingPost blocking,
                                                       const signaling::FsProbe& fs_probe,
                                                       std::filesystem::path config_file,
                                                       std::shared_ptr<tls::LibraryContexts> contexts) {
  constexpr auto target = log_target::kSignaling;
  // 1. Plaintext binding.
  std::optional<state::ConnectionBinding> no_tls_binding;
  // Worked out before anything is opened, so a missing or malformed dev_origin stops the start
  // with no port bound.
  if (config.no_tls) {
    auto binding = no_tls_binding_for(config);
    if (!binding) co_return fail(std::move(binding).error());
    no_tls_binding = *binding;
  }

  // 2-3. Relay identity: the configured one, or one for this run only.
  std::shared_ptr<const identity::RelayIdentity> identity;
  if (config.relay_identity_path) {
    auto read = identity::read_relay_identity(*config.relay_identity_path);
    if (!read) co_return fail(std::move(read).error());
    identity = std::make_shared<const identity::RelayIdentity>(std::move(read).value());
  } else {
    // The seed is fresh at each start, so the pin logged below changes with each run that takes
    // this branch. Clients that remember a pin need the configured identity.
    identity = std::make_shared<const identity::RelayIdentity>(identity::generate_relay_seed());
  }
  MORVI_LOG_INFO(target, "Relay identity: {} (version {})", core::relay_pin_for_key(identity->public_key()),
                 identity->version());

  // 4. TLS before the port, so a certificate problem leaves nothing bound.
  auto tls = co_await setup_tls(config, std::move(blocking), std::move(contexts));
  if (!tls) co_return fail(std::move(tls).error());

  // 5-6. The client listener.
  auto executor = co_await asio::this_coro::executor;
  // The port is held from here on, but nothing in this function accepts from it. If a later step
  // fails, the local listener closes the port as the coroutine returns.
  auto listener = net::bind_tcp_listener(executor, config.bind_addr);
  if (!listener) co_return fail(std::move(listener).error());
  if (config.no_tls) {
    MORVI_LOG_WARN(target, "WebSocket server listening on {} in PLAINTEXT (--no-tls)", config.bind_addr.to_string());
  } else {
    MORVI_LOG_INFO(target, "WebSocket server listening on {} (TLS 1.3)", config.bind_addr.to_string());
  }

  // 7-12. Decoy: checked and rendered whether or not it is enabled.
  const std::optional<std::string> host = configured_decoy_host(config);
  // The seed is derived from the identity and the host together, so changing either one is a
  // change of input to the rendered decoy site.
  ByteArray<32> decoy_seed = identity::derive_decoy_seed(*identity, host);
  auto decoy_settings = checked_decoy_settings(config, config_file);
  if (!decoy_settings) co_return fail(std::move(decoy_settings).error());
  decoy_settings->site = std::make_shared<const decoy::DecoySite>(decoy::render_decoy_site(decoy_seed));
  decoy_seed.fill(0);

  // 13.
  if (config.websocket_path == "/" && !config.no_tls) {
    MORVI_LOG_WARN(target,
                   "websocket_path is the default \"/\": this offers no protection against active probing; set a "
                   "long random path (and put it in clients' server URL)");
  }

  // 14-15. Admission.
  auto limiter = net::ConnectionLimiter::create(net::LimiterCaps{
      .max_connections = config.max_connections,
      .per_ip_cap = config.max_connections_per_ip,
      .per_prefix_cap = config.max_connections_per_ipv6_48,
  });
  MORVI_LOG_INFO(target,
                 "Limits: max_connections={}, max_connections_per_ip={}, rate_limit_bps={}, max_message_bytes={}, "
                 "connection_timeout_secs={}",
                 config.max_connections, config.max_connections_per_ip, config.rate_limit_bps,
                 config.max_message_bytes, config.connection_timeout_secs);

  // 16-17. Shared tables.
  auto session_tables =
      std::make_shared<sessions::SessionTables>(config.outbound_budget_bytes, config.buffer_budget_bytes);
  auto offline_budget = std::make_shared<state::OfflineBudget>();
  offline_budget->max_total = config.offline_queue_max_total_bytes;
  offline_budget->max_per_recipient = config.offline_queue_max_bytes_per_recipient;

  // Read now because the next statements move config into the shared state. Any new use of config
  // must go above that move; below it, use state.config.
  const bool persist = config.offline_queue.persist;
  state::ServerState state;
  state.config = std::make_shared<const config::ServerConfig>(std::move(config));
  state.sessions = std::move(session_tables);
  state.offline_budget = std::move(offline_budget);
  state.identities = std::make_shared<sessions::IdentityIndex>();
  state.offline = std::make_shared<sessions::OfflineQueues>();
  // Reads through state.config, as the local config has been moved from by now.
  state.knocks = std::make_shared<circuits::KnockStore>(state.config->offline_queue.knock_budget_bytes);
  state.circuits = std::make_shared<circuits::CircuitTables>();
  state.relay_identity = std::move(identity);
  state.no_tls_binding = no_tls_binding;

  // The shutdown signals are caught before the restore deletes the queue file: from here on a
  // signal waits for the main loop, whose shutdown saves the queues again.
  auto sigterm = signal_set_for(executor, SIGTERM);
  if (!sigterm) co_return fail(std::move(sigterm).error());
  auto sigint = signal_set_for(executor, SIGINT);
  if (!sigint) co_return fail(std::move(sigint).error());

  // 18. The encrypted offline queue: key checks (fatal), the queue file kept off the relay's
  // own files (fatal), then the restore (fatal only for a path that holds something the relay
  // did not write). It may fix the identity-tag key, so it runs before anything computes an
  // IdentityTag.
  std::shared_ptr<signaling::QueuePersistence> persistence;
  if (persist) {
    const config::OfflineQueueConfig& queue = state.config->offline_queue;
    // On success the result carries the queue key as well as the paths, so each exit below has to
    // pass the key on or wipe it.
    auto files = signaling::check_queue_key_files(queue, fs_probe);
    if (!files) co_return fail(std::move(files).error());
    Status apart = check_queue_data_path(*queue.persist_path, files->data_path,
                                         queue_guarded_files(*state.config, config_file));
    if (!apart) {
      // This exit drops the key without handing it to the restore. sodium_memzero is used because
      // the compiler may not remove it, as it could a plain fill of memory that is about to go.
      sodium_memzero(files->key.data(), files->key.size());
      co_return fail(std::move(apart).error());
    }
    // The files, key included, move into the restore and must not be read afterwards.
    auto restored = signaling::restore_offline_queue(std::move(files).value(), state);
    if (!restored) co_return fail(std::move(restored).error());
    persistence = std::move(restored).value();
    if (const auto pause = test_pause_after_restore()) {
      MORVI_LOG_WARN(target, "{} is set (test only): pausing {} ms after the restore", kTestPauseAfterRestoreEnv,
                     pause->count());
      // Blocks the thread instead of suspending the coroutine, so no other handler runs on this
      // thread meanwhile. A signal sent during the pause stays queued for the main loop.
      std::this_thread::sleep_for(*pause);
    }
  }

  // persistence is null when the offline queue is not persisted, so users must test it. The
  // blocking pool pointer in the state is not set here; async_main fills it in before the main
  // loop starts.
  co_return BuiltServer{
      .listener = std::move(listener).value(),
      .state = std::move(state),
      .tls = std::move(tls).value(),
      .decoy = std::move(decoy_settings).value(),
      .limiter = std::move(limiter),
      .persistence = std::move(persistence),
      .sigterm = std::move(sigterm).value(),
      .sigint = std::move(sigint).value(),
  };
}

}  // namespace morvi::app
