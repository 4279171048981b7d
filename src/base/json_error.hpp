#pragma once
// The failure of reading a JSON text: one line of description plus where reading stopped.

#include <cstddef>
#include <string>

namespace morvi::json {

struct JsonError {
  std::string message;
  // Counted from 1; 0 means the error has no position.
  std::size_t line = 0;
  // Bytes consumed on that line, the offending byte included (0 when the line is empty).
  std::size_t column = 0;

  // "<message> at line L column C", or the message alone when there is no position.
  std::string to_string() const {
    if (line == 0) return message;
    return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
  }

  bool operator==(const JsonError&) const = default;
};

}  // namespace morvi::json
