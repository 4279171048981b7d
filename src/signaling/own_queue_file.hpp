#pragma once
// What lies at the queue file's path, and whether it is the relay's own. The restore reads and
// deletes, and the save renames over, only a regular file that is empty (a save whose data
// never reached the disk) or begins with the queue file's magic: anything else there (another
// program's file, a FIFO, a device, a socket, a directory, a symbolic link) was put there by
// someone else and is left exactly as it is. Blocking.

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "base/result.hpp"
#include "base/unique_fd.hpp"

namespace morvi::signaling {

// The relay's own file, open for reading and positioned after `head`.
struct OwnQueueFile {
  UniqueFd fd;
  struct stat status {};  // of the open file, the same file the path named
  Bytes head;             // empty, or the magic
};

struct QueuePathProblem {
  Error error;           // with `foreign`, what is there ("a FIFO", "a file of 12 bytes that ...")
  bool foreign = false;  // something the relay did not write; otherwise the path could not be examined
};

// None when nothing is at `path`. The path is examined without following a symbolic link, then
// opened without following one and without waiting on a FIFO, and the open file must be the one
// examined.
Result<std::optional<OwnQueueFile>, QueuePathProblem> open_own_queue_file(const std::filesystem::path& path);

// True when `path` still names the file with `status` (device and inode), and it is a regular
// file: checked again just before the path is deleted or replaced.
bool path_names_file(const std::filesystem::path& path, const struct stat& status);

}  // namespace morvi::signaling
