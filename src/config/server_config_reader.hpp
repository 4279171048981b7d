#pragma once
// The typed layer over a parsed TOML document: merges [server] over the top level and reads
// every key of ServerConfig and its sub-tables with the messages operators see. Internal to
// the configuration library (it names toml++ types).

#include <toml++/toml.h>

#include "base/result.hpp"
#include "config/config_keys.hpp"
#include "config/server_config.hpp"

namespace morvi::config {

// The error is a single message; a key's conversion failure ends in "\nin `{dotted.key}`".
Result<ServerConfig> read_server_config(const toml::table& root);

}  // namespace morvi::config
