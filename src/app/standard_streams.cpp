#include "app/standard_streams.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/os_error.hpp"

namespace morvi::app {

namespace {

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

}  // namespace

StandardStreams open_missing_standard_descriptors() {
  StandardStreams streams;
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (is_open(fd)) continue;
    if (fd == STDOUT_FILENO) streams.stdout_closed_at_start = true;
    // Not close-on-exec: a standard descriptor is meant to be inherited.
    const int opened = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (opened >= 0 && opened != fd) {
      (void)::dup2(opened, fd);
      ::close(opened);
    }
  }
  return streams;
}

Status write_standard_output(std::string_view text, const StandardStreams& streams) {
  if (streams.stdout_closed_at_start) return fail(os_error(EBADF));
  // Whatever stdio still holds goes first (nothing, in a one-shot run).
  if (std::fflush(stdout) != 0) return fail(os_error(errno));
  while (!text.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error(errno));
    }
    if (n == 0) return fail(os_error(EIO));  // no progress: never loop on it
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace morvi::app
