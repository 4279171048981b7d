#pragma once
// The text `main` writes to standard error when start-up or a one-shot command fails:
//
//   Error: <message>
//
//   Caused by:
//       <cause>                      (one cause)
//       0: <cause>                   (two or more: numbered from 0, right-aligned in 5 columns)
//
// Every line ends with a line feed. Continuation lines of a multi-line cause keep the
// cause's indentation (4 spaces, or 7 under a number) so the block stays readable.

#include <string>

#include "base/error.hpp"

namespace morvi::app {

std::string format_error_report(const Error& error);

// The message and its causes joined by ": " on one line, for log lines.
std::string error_chain_text(const Error& error);

}  // namespace morvi::app
