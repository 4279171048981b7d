#pragma once
// A panic is a state the code cannot recover from inside the current task (for example the
// operating system's random source failing). It unwinds as a Panic exception: the top of a
// connection task catches it, logs only its location and closes that connection; on the
// main thread it ends the process with status 101.

#include "base/source_location.hpp"
#include <stdexcept>
#include <string>

namespace morvi {

class Panic : public std::runtime_error {
 public:
  Panic(const std::string& message, SourceLocation where)
      : std::runtime_error(message), where_(where) {}
  // "file:line", the only part of a panic that is ever logged.
  std::string location() const {
    return where_.to_string();
  }

 private:
  SourceLocation where_;
};

[[noreturn]] inline void panic(const std::string& message,
                               SourceLocation where = SourceLocation::current()) {
  throw Panic(message, where);
}

}  // namespace morvi
