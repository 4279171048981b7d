#pragma once
// The relay's own files must never be reachable through the decoy root. Only dot-names are
// hidden from requests, so a root that holds the configuration directory would serve the
// relay identity key and server.toml (with the secret websocket_path), and one above the
// ACME cache the certificate's private key under a name anyone can compute. Start-up
// refuses such a root.

#include <filesystem>
#include <string_view>
#include <vector>

#include "app/relay_private_paths.hpp"
#include "base/result.hpp"

namespace morvi::app {

// "[server.decoy] root {} must not contain {}" (the configured root text and the first
// private path that is the canonical root or lies below it); success when none does.
Status check_root_exposes_nothing(std::string_view configured_root, const std::filesystem::path& canonical_root,
                                  const std::vector<std::filesystem::path>& private_paths);

}  // namespace morvi::app
