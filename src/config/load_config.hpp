#pragma once
// Reading the configuration file into ServerConfig.
//
//   load_config(path): reads the file (at most kMaxConfigFileBytes; /dev/stdin and other
//     non-regular files work) and hands its bytes to config_from_file_bytes. Errors: "cannot
//     read config file {path}" caused by the OS error text or "file is larger than 1 MiB".
//   config_from_file_bytes(path, bytes): what load_config does with the bytes it read:
//     "cannot read config file {path}" caused by "stream did not contain valid UTF-8";
//     "invalid config file {path}" caused by the parse error.
//   parse_server_config(text): TOML syntax, [server] merged over the top level ([server]
//     wins, shallow), the refusal of [server.tls] min_version / tls13_only, then every key
//     read in ascending name order with its default for what is missing. The error is one
//     message, for a key's value followed by a line "in `{dotted.key}`".
//   config_warnings(config): texts of accepted-but-ignored keys, to be logged at WARN after
//     the checks pass.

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

Result<ServerConfig> load_config(const std::string& path);
Result<ServerConfig> config_from_file_bytes(const std::string& path, std::string_view bytes);
Result<ServerConfig> parse_server_config(std::string_view text);
std::vector<std::string> config_warnings(const ServerConfig& config);

}  // namespace morvi::config
