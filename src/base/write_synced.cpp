/*
 * Loops until write has taken the whole buffer, then fsyncs. If 4 of 10 bytes are taken, done
 * becomes 4 and the next call offers the last 6.
 */
#include "base/write_synced.hpp"

#include <unistd.h>

#include <cerrno>

#include "base/os_error.hpp"

namespace morvi {

Status write_all_synced(int fd, ByteView bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return fail(os_error(errno));
  return {};
}

}  // namespace morvi
