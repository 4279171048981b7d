#pragma once
// The start-up checks of [server.offline_queue] persist = true: both paths are given and
// resolve; the key file is a regular 32-byte file of mode 0600 or narrower owned by the
// service user, in another directory and on another file system than the queue file, and
// (unless allow_persistent_key) on a memory file system; it is then opened without following
// a symbolic link, examined again and read. Each failure is the start-up error that names
// the problem, with the operating-system error as its cause where there is one. Blocking.

#include <filesystem>

#include "base/result.hpp"
#include "config/sub_table_settings.hpp"
#include "signaling/fs_probe.hpp"
#include "signaling/queue_file_cipher.hpp"

namespace morvi::signaling {

inline constexpr std::size_t kQueueKeyBytes = 32;

struct QueueKeyFiles {
  std::filesystem::path data_path;  // canonical directory joined with the file name
  std::filesystem::path key_path;   // canonical
  QueueKey key{};
};

// The temporary sibling a save writes before renaming it over `data_path`: the file name's
// extension replaced by "moq2.tmp" (queue.bin and queue both give queue.moq2.tmp).
std::filesystem::path queue_temp_path(const std::filesystem::path& data_path);

Result<QueueKeyFiles> check_queue_key_files(const config::OfflineQueueConfig& settings, const FsProbe& probe);

}  // namespace morvi::signaling
