/*
 * The kind of file is judged only after opening: open_regular_file takes its descriptor from
 * open_without_waiting and runs fstat on that, so the status describes the very file handed back.
 */
#include "base/open_regular_file.hpp"

#include <fcntl.h>

#include <cerrno>

namespace morvi {

Result<UniqueFd, int> open_without_waiting(const char* path, int flags) {
  UniqueFd fd(::open(path, flags | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return fail(errno);
  // A caller that asked for O_NONBLOCK keeps it. Otherwise only that bit is cleared from the flags
  // read back, so others such as O_APPEND survive.
  if ((flags & O_NONBLOCK) == 0) {
    const int status = ::fcntl(fd.get(), F_GETFL);
    if (status < 0 || ::fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK) != 0) return fail(errno);
  }
  return fd;
}

Result<RegularFile, OpenFailure> open_regular_file(const char* path, int flags) {
  auto fd = open_without_waiting(path, flags);
  if (!fd) return fail(OpenFailure{fd.error(), 0});
  RegularFile file;
  file.fd = std::move(*fd);
  if (::fstat(file.fd.get(), &file.status) != 0) return fail(OpenFailure{errno, 0});
  // The zero errno is what makes not_regular() true. A directory opened with O_RDONLY ends here
  // with S_IFDIR.
  if (!S_ISREG(file.status.st_mode)) return fail(OpenFailure{0, static_cast<mode_t>(file.status.st_mode & S_IFMT)});
  return file;
}

std::string_view file_type_text(mode_t file_type) {
  // The mask lets a whole st_mode be passed as well.
  switch (file_type & S_IFMT) {
    case S_IFDIR: return "a directory";
    case S_IFIFO: return "a FIFO";
    case S_IFSOCK: return "a socket";
    case S_IFCHR: return "a character device";
    case S_IFBLK: return "a block device";
    case S_IFLNK: return "a symbolic link";
    default: return "a special file";
  }
}

}  // namespace morvi
