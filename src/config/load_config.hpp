#pragma once
// Reading the configuration file into ServerConfig.
//
//   load_config(path): reads the file (at most kMaxConfigFileBytes; /dev/stdin and other
//     non-regular files work) and hands its bytes to config_from_file_bytes. Errors: "cannot
//     read config file {path}" caused by the OS error text, "file is larger than 1 MiB" or,
//     for a FIFO or pipe that gives nothing for kConfigPipeWait (a FIFO nobody writes to),
//     "nothing was written to this FIFO or pipe for 3 s". The open never waits for a writer.
//   load_default_config(): load_config of kDefaultConfigPath; a file it cannot read says how
//     to name another: "cannot read config file /etc/morvi/server.toml (the default; name the
//     configuration file with -c FILE)".
//   config_from_file_bytes(path, bytes): what load_config does with the bytes it read:
//     "cannot read config file {path}" caused by "stream did not contain valid UTF-8";
//     "invalid config file {path}" caused by the parse error.
//   parse_server_config(text): TOML syntax, [server] merged over the top level ([server]
//     wins, shallow), the refusal of [server.tls] min_version / tls13_only, then every key
//     read in ascending name order with its default for what is missing. The error is one
//     message, for a key's value followed by a line "in `{dotted.key}`".
//   config_warnings(config): texts of accepted-but-ignored keys, to be logged at WARN after
//     the checks pass.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "config/server_config.hpp"

namespace morvi::config {

inline constexpr std::string_view kDefaultConfigPath = "/etc/morvi/server.toml";
// A configuration file is a few kilobytes; the cap keeps a path such as /dev/zero from
// exhausting memory.
inline constexpr std::size_t kMaxConfigFileBytes = std::size_t{1} << 20;

// How long a FIFO or pipe may stay silent, before its first byte or between two reads.
inline constexpr std::chrono::seconds kConfigPipeWait{3};

Result<ServerConfig> load_config(const std::string& path);
Result<ServerConfig> load_default_config();
Result<ServerConfig> config_from_file_bytes(const std::string& path, std::string_view bytes);
Result<ServerConfig> parse_server_config(std::string_view text);
std::vector<std::string> config_warnings(const ServerConfig& config);

}  // namespace morvi::config
