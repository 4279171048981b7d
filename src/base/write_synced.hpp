#pragma once
// Writing a whole buffer to a file descriptor and forcing it to disk, the step both the ACME
// cache and the relay identity files take before renaming a temporary file into place.

#include "base/bytes.hpp"
#include "base/result.hpp"

namespace morvi {

// Writes all of `bytes` to `fd` (retrying short and interrupted writes), then fsyncs it.
// Fails with the OS text of the first failing call; the file's contents are then unknown.
Status write_all_synced(int fd, ByteView bytes);

}  // namespace morvi
