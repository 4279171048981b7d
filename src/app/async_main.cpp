/*
 * Carries start-up from raw arguments to the main loop in one coroutine, whose frame owns the
 * configuration that the later steps read. The configuration is loaded, overridden from the
 * command line and given a relay identity path before either branch uses it. A one-shot command
 * returns before the metrics endpoint is spawned or the client listener is bound. Until logging is
 * installed, problems go to stderr and end the process through exit_now; from the configuration
 * load on, they travel up as a failed Status. A normal run moves the built server into
 * run_main_loop.
 */
#include "app/async_main.hpp"

#include <boost/asio/this_coro.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "app/build_server_state.hpp"
#include "app/error_report.hpp"
#include "app/legacy_queue_wipe.hpp"
#include "app/main_loop.hpp"
#include "app/one_shot_commands.hpp"
#include "app/panic_hook.hpp"
#include "app/standard_streams.hpp"
#include "app/startup_steps.hpp"
#include "base/log.hpp"
#include "config/cli.hpp"
#include "config/load_config.hpp"
#include "config/loopback.hpp"
#include "config/tls_mode.hpp"
#include "identity/relay_identity_commands.hpp"
#include "metrics/metrics.hpp"
#include "metrics/metrics_endpoint.hpp"
#include "sessions/log_tags.hpp"
#include "signaling/fs_probe.hpp"

namespace morvi::app {

namespace asio = boost::asio;

namespace {

constexpr auto kTarget = log_target::kMain;
constexpr std::string_view kBannerRule = "==================================================================";
static_assert(kBannerRule.size() == 66);

// std::_Exit runs no destructors and no atexit handlers, so it does not wait for threads that
// already run. It need not flush stdio either, hence the two explicit flushes; without them
// buffered text could be lost.
[[noreturn]] void exit_now(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

// A one-shot command logs to stderr because its result owns standard output, and a log line mixed
// into that would spoil piped output. When the install fails there is no logger to report it, so
// the message goes out through stdio.
void install_log_subscriber(const config::Cli& cli, bool one_shot) {
  log::Options options;
  options.filter = log::Filter::parse(cli.log_level);
  options.sink = one_shot ? log::Sink::Stderr : log::Sink::Stdout;
  options.colours = log::colours_from_environment();
  if (!log::install(std::move(options))) {
    std::fputs("Unable to install global subscriber\n", stderr);
    exit_now(kExitFatal);
  }
}

// A path given with --config is the sole candidate, and its error comes back unchanged. The
// dev_origin hint is added just when the default configuration fails to load under --no-tls.
Result<config::ServerConfig> load_configuration(const config::Cli& cli) {
  if (cli.config) return config::load_config(*cli.config);
  auto loaded = config::load_default_config();
  if (!loaded && cli.no_tls) return fail(std::move(loaded).error().context(std::string(kNoTlsConfigHint)));
  return loaded;
}

// Any stat failure counts as absent, a directory that may not be searched included. stat follows
// symbolic links, so a dangling link is absent too.
bool path_exists(const char* path) {
  struct stat st {};
  return ::stat(path, &st) == 0;
}

// The default branch takes the identity commands. It would also take OneShot::None, so the caller
// must test for that first, as async_main does.
Result<std::string> run_one_shot(OneShot command, const config::ServerConfig& config, const config::Cli& cli) {
  const std::string hinted = relay_command(cli.config);
  switch (command) {
    case OneShot::RenderDecoy: return render_decoy_command(config, cli, hinted);
    case OneShot::PrintInvite: return print_invite_text(config, ::isatty(STDOUT_FILENO) == 1, hinted);
    default: return run_identity_command(command, config, hinted);
  }
}

void log_plaintext_banner(const config::ServerConfig& config) {
  MORVI_LOG_WARN(kTarget, "{}", kBannerRule);
  MORVI_LOG_WARN(kTarget, "  TLS DISABLED (--no-tls). Traffic, including circuit tokens, is");
  MORVI_LOG_WARN(kTarget, "  sent in PLAINTEXT. --no-tls is for local development only:");
  MORVI_LOG_WARN(kTarget, "  protocol v2 needs the relay to terminate TLS itself.");
  MORVI_LOG_WARN(kTarget, "{}", kBannerRule);
  // The banner is logged for any plaintext run; this extra error is for an address that others on
  // the network may reach.
  if (!config::is_loopback_addr(config.bind_addr)) {
    MORVI_LOG_ERROR(kTarget,
                    "--insecure-public-plaintext: plaintext listener on non-loopback address {}. Anyone on the "
                    "network can read and tamper with this traffic, including circuit tokens.",
                    config.bind_addr.to_string());
  }
}

}  // namespace

asio::awaitable<Status> async_main(std::vector<std::string> args, net::BlockingPool& blocking, net::EventLoops& loops,
                                   std::shared_ptr<tls::LibraryContexts> tls_contexts, StandardStreams streams,
                                   std::optional<DescriptorLimit> descriptors) {
  // 1. Command line.
  std::vector<const char*> argv;
  // The pointers borrow from args, which is a by-value parameter and so lives in the coroutine
  // frame. Changing args before parse_cli has returned would leave them dangling.
  for (const std::string& arg : args) argv.push_back(arg.c_str());
  auto parsed = config::parse_cli(static_cast<int>(argv.size()), argv.data());
  if (!parsed) {
    const config::CliExit& exit = parsed.error();
    if (exit.stream == config::CliExit::Stream::Stderr) {
      std::fwrite(exit.text.data(), 1, exit.text.size(), stderr);
      exit_now(exit.status);
    }
    // --help and --version: text that never arrives is a failure, as for the one-shot commands.
    Status written = write_standard_output(exit.text, streams);
    // Logging is not installed yet, so the report is formatted here and written straight to
    // stderr, with status 1 in place of the one the parser chose.
    if (!written) {
      const std::string report =
          format_error_report(unwritten_result_error(OneShot::None, exit.text, std::move(written).error()));
      std::fwrite(report.data(), 1, report.size(), stderr);
      exit_now(1);
    }
    exit_now(exit.status);
  }
  const config::Cli cli = std::move(parsed).value();
  const OneShot one_shot = requested_one_shot(cli);

  // 2-5.
  install_log_subscriber(cli, one_shot != OneShot::None);
  install_panic_hook();
  disable_core_dumps();
  MORVI_LOG_INFO(kTarget, "Starting Morvi server v{}", config::kProgramVersion);

  // 6-8.
  auto loaded = load_configuration(cli);
  if (!loaded) co_return fail(std::move(loaded).error());
  config::ServerConfig config = std::move(loaded).value();
  apply_cli_overrides(config, cli);
  // From here on the optional is filled, and the load in step 10 dereferences it without another
  // test. The default depends on --config and on whether the default configuration file exists.
  if (!config.relay_identity_path) {
    config.relay_identity_path =
        default_relay_identity_path(cli.config, path_exists(std::string(config::kDefaultConfigPath).c_str()));
  }

  // 9. One-shot commands: their result alone goes to standard output.
  if (one_shot != OneShot::None) {
    auto output = run_one_shot(one_shot, config, cli);
    if (!output) co_return fail(std::move(output).error());
    Status written = write_standard_output(*output, streams);
    if (!written) co_return fail(unwritten_result_error(one_shot, *output, std::move(written).error()));
    co_return Status{};
  }

  // 10. Normal run.
  auto identity = identity::load_relay_identity(*config.relay_identity_path, relay_command(cli.config));
  if (!identity) co_return fail(std::move(identity).error());
  // Its outcome is only logged; it zeroes and syncs files, so it runs on the blocking pool.
  co_await net::run_blocking(blocking, [&config] { return wipe_legacy_offline_queue(home_directory(), config); });
  // The mode is kept because it later decides whether the plaintext banner is shown. Warnings are
  // logged after both checks pass, so a refused configuration reports its error alone.
  auto tls_mode = config::validate_tls_settings(config);
  if (!tls_mode) co_return fail(std::move(tls_mode).error());
  Status valid = config.validate();
  if (!valid) co_return fail(std::move(valid).error());
  for (const std::string& warning : config::config_warnings(config)) MORVI_LOG_WARN(kTarget, "{}", warning);
  sessions::set_log_client_ips(config.logging.log_client_ips);
  MORVI_LOG_INFO(kTarget, "Configuration loaded successfully");
  if (config.logging.log_client_ips) {
    MORVI_LOG_WARN(kTarget, "logging.log_client_ips is enabled: client IPs will appear in debug logs");
  }
  MORVI_LOG_INFO(kTarget, "WebSocket bind: {}", config.bind_addr.to_string());
  if (std::holds_alternative<config::TlsMode::NoTls>(tls_mode->value)) log_plaintext_banner(config);

  metrics::init_metrics();
  if (config.metrics.enabled) {
    if (!is_plain_loopback(config.metrics.bind_addr)) {
      MORVI_LOG_WARN(kTarget,
                     "metrics endpoint listens on non-loopback interface {}: it is unauthenticated; restrict access "
                     "with a firewall",
                     config.metrics.bind_addr.to_string());
    }
    metrics::spawn_metrics_server(co_await asio::this_coro::executor, config.metrics.bind_addr);
  }

  // The lambda holds the pool by reference, so the pool must outlive whatever keeps a copy of this
  // function.
  net::BlockingPost post_blocking = [&blocking](std::function<void()> job) { blocking.post(std::move(job)); };
  // build_server_state takes the probe by reference and may suspend; the probe stays alive because
  // this frame waits for it.
  const signaling::OsFsProbe fs_probe;
  const std::string config_file = cli.config ? *cli.config : std::string(config::kDefaultConfigPath);
  // config is copied here, not moved, since the descriptor check below still reads it.
  auto built = co_await build_server_state(config, std::move(post_blocking), fs_probe, config_file,
                                           std::move(tls_contexts));
  if (!built) co_return fail(std::move(built).error());
  // A plain pointer to the caller's pool: the state does not own it, and the main loop receives
  // the same pool by reference.
  built->state.blocking_pool = &blocking;
  // Everything start-up keeps open is open now, the listeners included.
  Status room = check_descriptor_room(descriptors, config);
  if (!room) co_return fail(std::move(room).error());
  // The signal streams exist already (build_server_state made them before the restore), so a
  // signal sent right after this line, or before it, is caught.
  MORVI_LOG_INFO(kTarget, "Server initialized, starting main loop");
  co_return co_await run_main_loop(std::move(built).value(), blocking, loops);
}

}  // namespace morvi::app
