#pragma once
// What the relay keeps to itself on disk, for the start-up checks that keep those files out of
// reach: a decoy root must not serve them, and the queue file (read, deleted and replaced by
// the relay) must not be one of them.

#include <filesystem>
#include <vector>

#include "config/server_config.hpp"

namespace morvi::app {

// Canonical absolute paths of the files the relay reads and must never lose: the
// configuration file (the file itself, which may be a link to elsewhere), the relay identity
// seed and its chain files, the ACME cache directory when ACME is on, and the static
// certificate's private key. Paths that do not exist yet are made canonical as far as they
// exist.
std::vector<std::filesystem::path> relay_own_files(const config::ServerConfig& config,
                                                   const std::filesystem::path& config_file);

// What the queue file must not be nor lie in: relay_own_files, then the static certificate.
// The certificate is public, so a decoy root may hold it; but a queue file in its place
// would delete it at the next start and write queue bytes where the next start reads it.
std::vector<std::filesystem::path> queue_guarded_files(const config::ServerConfig& config,
                                                       const std::filesystem::path& config_file);

// The directory of the configuration file, relay_own_files, then the queue file and its key
// when configured, all in the same canonical form.
std::vector<std::filesystem::path> relay_private_paths(const config::ServerConfig& config,
                                                       const std::filesystem::path& config_file);

// Component-wise: "/srv/site2" does not lie within "/srv/site"; a path lies within itself.
bool path_lies_within(const std::filesystem::path& path, const std::filesystem::path& root);

}  // namespace morvi::app
