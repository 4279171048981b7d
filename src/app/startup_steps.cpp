/*
 * Independent start-up helpers that share no state: two change something, the process's core
 * limits or the parsed configuration, and the others only compute a value from their arguments.
 * None returns an error, so a limit that cannot be changed is logged and start-up goes on. The
 * path helper never looks at the disk; its caller says whether the default configuration exists.
 */
#include "app/startup_steps.hpp"

#include <sys/resource.h>

#include <cerrno>
#include <filesystem>

#include "base/log.hpp"
#include "base/os_error.hpp"

namespace morvi::app {

void disable_core_dumps() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_CORE, &limit) != 0) {
    MORVI_LOG_WARN(log_target::kMain, "Could not fully disable core dumps: {}", os_error_text(errno));
    return;
  }
  if (limit.rlim_cur == 0 && limit.rlim_max == 0) return;
  limit.rlim_cur = 0;
  // The hard limit goes down too, since an unprivileged process could otherwise raise the soft one
  // again.
  limit.rlim_max = 0;
  if (::setrlimit(RLIMIT_CORE, &limit) != 0) {
    MORVI_LOG_WARN(log_target::kMain, "Could not fully disable core dumps: {}", os_error_text(errno));
  }
}

void apply_cli_overrides(config::ServerConfig& config, const config::Cli& cli) {
  if (cli.bind) config.bind_addr = *cli.bind;
  if (cli.public_port) config.public_port = *cli.public_port;
  if (cli.no_tls) {
    config.insecure_public_plaintext = cli.insecure_public_plaintext;
    // Tested before the lines below clear both settings, or the warning would never appear.
    if (config.tls || config.acme.enabled) {
      MORVI_LOG_WARN(log_target::kMain, "--no-tls given: ignoring [server.tls] / [server.acme] from the config file");
    }
    config.tls.reset();
    config.acme.enabled = false;
    config.no_tls = true;
  }
}

std::string default_relay_identity_path(const std::optional<std::string>& config_arg, bool default_config_exists) {
  namespace fs = std::filesystem;
  if (config_arg) {
    const fs::path given(*config_arg);
    // "conf/relay.toml" gives "conf/relay_identity.key"; "conf/" names no file and falls through
    // to the defaults.
    if (given.has_filename()) return (given.parent_path() / kRelayIdentityFileName).string();
  }
  if (default_config_exists) return (fs::path(kDefaultConfigDir) / kRelayIdentityFileName).string();
  return (fs::path(".") / kRelayIdentityFileName).string();
}

std::string relay_command(const std::optional<std::string>& config_arg) {
  std::string command(config::kProgramName);
  if (!config_arg) return command;
  command += " -c ";
  const std::string& path = *config_arg;
  // An empty path needs quotes as well: without them the shell would see no argument after -c.
  const bool plain = !path.empty() && path.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                                             "0123456789_./,:@%+=-") == std::string::npos;
  if (plain) return command + path;
  command += '\'';
  for (char c : path) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so close them, add an escaped quote and
      // reopen: it's becomes 'it'\''s'.
      command += "'\\''";
    } else {
      command += c;
    }
  }
  return command + '\'';
}

bool is_plain_loopback(const SocketAddress& address) {
  if (address.is_v4()) return address.bytes()[0] == 127;
  const auto& bytes = address.bytes();
  for (std::size_t i = 0; i < 15; ++i) {
    if (bytes[i] != 0) return false;
  }
  return bytes[15] == 1;
}

}  // namespace morvi::app
