#pragma once
// Removal of the plaintext offline-queue file that earlier versions kept
// (~/.morvi/message_queues.json, or the removed key message_queue_persist_path). Each
// candidate is checked to really be such a file (first JSON key "queues"), overwritten with
// zeros, flushed and deleted; a symbolic link, a file that changes while it is examined, a
// path holding a NUL, or anything else is left in place with a WARN line. Never fails;
// blocking.
//
// Only the file's data is zeroed, never its holes: zeros written into a hole of a sparse file
// would allocate it (a 1 GiB sparse file on a small file system fills it). The data goes from
// the end towards the start. The bytes recognition decides by (white space, "{" and the key
// "queues", no secret) stay until the rest is on stable storage and the file is unlinked: a
// wipe cut short anywhere before the unlink (a crash, a power cut, a failed call) leaves a
// file that is still recognised, and the next start finishes it.

#include <cstdint>
#include <filesystem>
#include <functional>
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

// The length of that beginning, through the key's closing quote; 0 when `head` does not
// begin so.
std::size_t legacy_queue_prefix(std::string_view head);

// The error built when the path no longer names the file that was zeroed.
Error file_changed_while_wiped();

// Told after each piece of zeros was written (its offset and length). Returning false stops
// the wipe right there, as a crash would: tests interrupt a wipe with it.
using WipePieceHook = std::function<bool(std::uint64_t offset, std::size_t length)>;

// Wipes one path: true when it was removed, false when nothing is there. A path holding a
// NUL is refused ("path contains NUL; left in place") before anything is looked at.
Result<bool> wipe_legacy_file(const std::filesystem::path& path, const WipePieceHook& after_piece = {});

// The home directory for the default candidate: HOME when set and non-empty, else the user
// database's entry for the real user id; none when both fail.
std::optional<std::filesystem::path> home_directory();

// Processes the default path under `home` (".morvi/message_queues.json" relative to the
// current directory without one), then message_queue_persist_path when it names another
// path; returns the removed paths.
std::vector<std::filesystem::path> wipe_legacy_offline_queue(const std::optional<std::filesystem::path>& home,
                                                             const config::ServerConfig& config);

}  // namespace morvi::app
