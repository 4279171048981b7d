#pragma once
// Opening a file that the operator names without ever waiting on it. open(2) of a FIFO for
// reading waits until a writer appears, for ever when none does; with O_NONBLOCK the open
// returns at once, and the kind of file is then checked on the descriptor (never on the name,
// which may change in between). O_NONBLOCK is cleared again right after the open, so reads and
// writes behave as usual.

#include <sys/stat.h>
#include <sys/types.h>

#include <string_view>

#include "base/result.hpp"
#include "base/unique_fd.hpp"

namespace morvi {

// Opens `path` with `flags` (O_CLOEXEC is added) without waiting for a FIFO's writer. The
// errno of the failing call otherwise.
Result<UniqueFd, int> open_without_waiting(const char* path, int flags);

struct RegularFile {
  UniqueFd fd;
  struct stat status {};
};

struct OpenFailure {
  int errno_value = 0;   // the failing call's errno; 0 when the file opened but is not regular
  mode_t file_type = 0;  // the S_IFMT bits of what was found then
  bool not_regular() const { return errno_value == 0; }
};

// open_without_waiting, then fstat: only a regular file is handed back.
Result<RegularFile, OpenFailure> open_regular_file(const char* path, int flags);

// "a directory", "a FIFO", "a socket", "a character device", "a block device", "a symbolic
// link" for S_IFMT bits; "a special file" for anything else.
std::string_view file_type_text(mode_t file_type);

}  // namespace morvi
