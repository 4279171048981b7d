/*
 * Decides whether what lies at a path may be treated as the relay's queue file, and hands it over
 * as an open descriptor with its status and first bytes. The path is examined by name, opened, and
 * examined again through the descriptor before any content is read. The device and inode kept in
 * the result let path_names_file tell later whether the path still leads to that same file.
 */
#include "signaling/own_queue_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "base/open_regular_file.hpp"
#include "base/os_error.hpp"
#include "signaling/queue_file_cipher.hpp"

namespace morvi::signaling {
namespace {

namespace fs = std::filesystem;

QueuePathProblem foreign(std::string found) { return QueuePathProblem{Error(std::move(found)), true}; }
QueuePathProblem unexaminable(int errno_value) { return QueuePathProblem{os_error(errno_value), false}; }

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// What a path that is not a regular file holds, for the messages.
std::string special_file_text(const fs::path& path, mode_t type) {
  if (S_ISLNK(type)) {
    // stat follows the link, so ENOENT here means its target is gone; any other failure falls
    // through to the general text.
    struct stat target {};
    if (::stat(path.c_str(), &target) != 0 && errno == ENOENT) return "a symbolic link to a missing file";
  }
  return std::string(file_type_text(type));
}

}  // namespace

Result<std::optional<OwnQueueFile>, QueuePathProblem> open_own_queue_file(const fs::path& path) {
  // By path first, so that a device or a FIFO is never opened at all.
  struct stat seen {};
  if (::lstat(path.c_str(), &seen) != 0) {
    if (errno == ENOENT) return std::optional<OwnQueueFile>();
    return fail(unexaminable(errno));
  }
  if (!S_ISREG(seen.st_mode)) return fail(foreign(special_file_text(path, seen.st_mode & S_IFMT)));

  // O_NOFOLLOW refuses a link put there since the lstat, and O_NOCTTY keeps a terminal from
  // becoming the process's controlling one.
  auto opened = open_without_waiting(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NOCTTY);
  if (!opened) {
    // The file can vanish after the lstat, which counts as nothing being there.
    if (opened.error() == ENOENT) return std::optional<OwnQueueFile>();
    return fail(unexaminable(opened.error()));
  }
  OwnQueueFile file;
  file.fd = std::move(opened).value();
  if (::fstat(file.fd.get(), &file.status) != 0) return fail(unexaminable(errno));
  if (!S_ISREG(file.status.st_mode) || !same_file(seen, file.status)) {
    return fail(foreign("a file that changed while it was examined"));
  }

  file.head.resize(kQueueFileMagic.size());
  std::size_t have = 0;
  // read may return fewer bytes than asked for, so the loop runs until the magic's length is
  // reached or the file ends.
  while (have < file.head.size()) {
    const ssize_t n = ::read(file.fd.get(), file.head.data() + have, file.head.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(unexaminable(errno));
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  file.head.resize(have);
  if (have == 0) return std::optional<OwnQueueFile>(std::move(file));
  // This form of std::equal compares lengths too, so a 3-byte file "MOQ" is foreign and not a
  // partial match.
  if (!std::equal(file.head.begin(), file.head.end(), kQueueFileMagic.begin(), kQueueFileMagic.end())) {
    return fail(foreign(fmt::format("a file of {} bytes that does not begin with {}", file.status.st_size,
                                    kQueueFileMagic)));
  }
  return std::optional<OwnQueueFile>(std::move(file));
}

bool path_names_file(const fs::path& path, const struct stat& status) {
  struct stat now {};
  return ::lstat(path.c_str(), &now) == 0 && S_ISREG(now.st_mode) && same_file(now, status);
}

}  // namespace morvi::signaling
