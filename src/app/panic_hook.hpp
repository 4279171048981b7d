#pragma once
// What the process does with a panic (a morvi::Panic or any other escaping exception). A Panic
// is logged only where it happened, at ERROR "panic at {} (message withheld)": its message may
// hold secrets or client data and is never written. A panic inside a connection task ends that
// task only (the task's top catches it); one that reaches the top of the process ends it with
// status 101.
//
// Any other exception that reaches the top of the process (std::terminate, or the start-up
// task ending by one) is a failure of a library or of the runtime: Asio out of descriptors, an
// allocation that failed. It has no place of its own to show and our failures carry no client
// data in exceptions (they are values), so its type and text are what tells the operator why
// the relay stopped: ERROR "uncaught exception {type}: {text}".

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

// The line to log for what ended the process: "panic at {file:line} (message withheld)" for a
// Panic; "uncaught exception {type}: {what()}" for another std::exception (its dynamic type,
// demangled); "uncaught exception {type}" for anything else thrown; "terminate called without
// an active exception" when nothing was.
std::string uncaught_text(const std::exception_ptr& caught);

// Logs uncaught_text(caught) at ERROR.
void log_uncaught(const std::exception_ptr& caught);

// Makes std::terminate (an exception escaping a thread, noexcept violation) log what was
// thrown (log_uncaught) and end the process with status 101 instead of aborting with a core
// dump.
void install_panic_hook();

}  // namespace morvi::app
