#pragma once
// The relay's own files must never be reachable through the decoy root. Only dot-names are
// hidden from requests, so a root that holds the configuration directory would serve the
// relay identity key and server.toml (with the secret websocket_path), and one above the
// ACME cache the certificate's private key under a name anyone can compute. Start-up
// refuses such a root.

#include <filesystem>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "config/server_config.hpp"

namespace morvi::app {

// Canonical absolute paths of what the relay keeps to itself: the directory of the
// configuration file (and the file itself, which may be a link to elsewhere), the relay
// identity seed and its chain files, the ACME cache directory when ACME is on, the queue file
// and its key when configured, and the static certificate's private key. Paths that do not
// exist yet are made canonical as far as they exist.
std::vector<std::filesystem::path> relay_private_paths(const config::ServerConfig& config,
                                                       const std::filesystem::path& config_file);

// "[server.decoy] root {} must not contain {}" (the configured root text and the first
// private path that is the canonical root or lies below it); success when none does.
Status check_root_exposes_nothing(std::string_view configured_root, const std::filesystem::path& canonical_root,
                                  const std::vector<std::filesystem::path>& private_paths);

}  // namespace morvi::app
