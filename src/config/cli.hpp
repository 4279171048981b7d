#pragma once
// The command line of morvi-server: a declarative option table, its parser with the
// environment fallbacks MORVI_BIND_ADDR and MORVI_LOG_LEVEL, and the outcome that start-up
// acts on. Parsing is pure: arguments and an environment lookup in, a `Cli` record or a
// `CliExit` (text, stream, exit status) out; the caller prints and exits.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "base/socket_address.hpp"

namespace morvi::config {

inline constexpr std::string_view kProgramName = "morvi-server";
inline constexpr std::string_view kProgramVersion = "2.0.0";
inline constexpr std::string_view kDefaultLogLevel = "info";
inline constexpr int kExitCliRefused = 2;

// The parsed command line, in the order of the help text.
struct Cli {
  std::optional<std::string> config;  // start-up falls back to /etc/morvi/server.toml
  std::optional<SocketAddress> bind;  // --bind, else MORVI_BIND_ADDR
  std::string log_level = std::string(kDefaultLogLevel);  // --log-level, else MORVI_LOG_LEVEL
  bool no_tls = false;
  bool insecure_public_plaintext = false;
  bool init_relay_identity = false;
  bool print_relay_pin = false;
  bool rotate_relay_identity = false;
  bool print_invite = false;
  std::optional<std::uint16_t> public_port;  // 1..=65535
  std::optional<std::filesystem::path> render_decoy;
  std::optional<std::string> host;

  bool operator==(const Cli&) const = default;
};

// What main does instead of starting: print `text` (complete, newline-terminated) on
// `stream` and exit with `status` (0 for --help/--version, 2 for a refused command line).
struct CliExit {
  enum class Stream { Stdout, Stderr };
  int status = 0;
  std::string text;
  Stream stream = Stream::Stdout;
};

// Looks a variable up; none when it is not set. An empty value counts as not set.
using Environment = std::function<std::optional<std::string>(std::string_view)>;
Environment process_environment();

// One row of the option table.
struct CliOption {
  enum class Kind { Flag, Text, SocketAddress, Port, Path };
  std::string_view id;  // the Cli field
  std::string_view long_name;
  char short_name = 0;
  std::string_view value_name;  // empty for flags
  Kind kind = Kind::Flag;
  std::string_view env;
  std::string_view default_value;
  std::string_view help;
  std::vector<std::string_view> excludes;  // ids
  std::vector<std::string_view> needs;     // ids
};

struct CliCommand {
  std::string name;
  std::string_view version;
  std::string_view about;
  std::vector<CliOption> options;
};

// The command named `name` with the twelve options, their relations, the about text and the
// version.
CliCommand build_cli(std::string name);
// build_cli(kProgramName): the command start-up parses with and renders errors with.
CliCommand build_cli_command();

std::string cli_help_text(const CliCommand& command);
std::string cli_version_text(const CliCommand& command);

// `args` includes the program name first (skipped). The error side is the exit to take.
Result<Cli, CliExit> parse_cli(const std::vector<std::string>& args, const Environment& env);
Result<Cli, CliExit> parse_cli(int argc, const char* const* argv);

}  // namespace morvi::config
