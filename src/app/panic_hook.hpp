#pragma once
// What the process does with a panic (a morvi::Panic or any other escaping exception): it
// logs only where it happened, at ERROR "panic at {} (message withheld)"; the message may
// hold secrets or client data and is never written. A panic inside a connection task ends
// that task only (the task's top catches it); one that reaches the top of the process ends
// it with status 101.

#include <exception>
#include <string>
#include <string_view>

#include "base/source_location.hpp"

namespace morvi::app {

inline constexpr int kExitFatal = 101;

// Logs "panic at {location} (message withheld)" at ERROR.
void log_panic_location(std::string_view location);

// The location to log for a caught exception: the Panic's own "file:line", else the place
// that caught it.
std::string panic_location(const std::exception_ptr& caught, SourceLocation catch_site = SourceLocation::current());

// Makes std::terminate (an exception escaping a thread, noexcept violation) log like a panic
// and end the process with status 101 instead of aborting with a core dump.
void install_panic_hook();

}  // namespace morvi::app
