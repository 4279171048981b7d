#pragma once
// Removal of the plaintext offline-queue file that earlier versions kept
// (~/.morvi/message_queues.json, or the removed key message_queue_persist_path). Each
// candidate is checked to really be such a file (first JSON key "queues"), overwritten with
// zeros, flushed and deleted; a symbolic link, a file that changes while it is examined, or
// anything else is left in place with a WARN line. Never fails; blocking.

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "config/server_config.hpp"

namespace morvi::app {

inline constexpr std::size_t kLegacySniffBytes = 4096;
inline constexpr std::size_t kLegacyZeroChunkBytes = 65536;

// True when `head` begins, after optional JSON white space, with "{", optional white space
// and the key "queues".
bool looks_like_legacy_queue(std::string_view head);

// The error built when the path no longer names the file that was zeroed.
Error file_changed_while_wiped();

// Wipes one path; nothing happens (and success is returned) when nothing is there.
Result<bool> wipe_legacy_file(const std::filesystem::path& path);

// The home directory for the default candidate: HOME when set and non-empty, else the user
// database's entry for the real user id; none when both fail.
std::optional<std::filesystem::path> home_directory();

// Processes the default path under `home` (".morvi/message_queues.json" relative to the
// current directory without one), then message_queue_persist_path when it names another
// path; returns the removed paths.
std::vector<std::filesystem::path> wipe_legacy_offline_queue(const std::optional<std::filesystem::path>& home,
                                                             const config::ServerConfig& config);

}  // namespace morvi::app
