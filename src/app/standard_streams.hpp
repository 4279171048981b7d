#pragma once
// The process's standard descriptors. A descriptor among 0-2 that is closed when the process
// starts is opened on /dev/null at once: otherwise the first file, socket or eventfd the
// relay opens becomes "standard output", and every log line is written into it. A closed
// standard output is remembered, so that a one-shot command whose result only goes there
// still fails instead of writing it into /dev/null.

#include <string_view>

#include "base/result.hpp"

namespace morvi::app {

struct StandardStreams {
  bool stdout_closed_at_start = false;
};

// Opens /dev/null on each of descriptors 0-2 that is not open (0 for reading, 1 and 2 for
// writing); says which standard output the process was given. Call it first, before anything
// opens a descriptor.
StandardStreams open_missing_standard_descriptors();

// Writes all of `text` to standard output. Fails with the operating system's error: the
// write's or, when standard output was closed at start, "Bad file descriptor" (as the write
// would have said).
Status write_standard_output(std::string_view text, const StandardStreams& streams);

}  // namespace morvi::app
