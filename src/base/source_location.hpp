#pragma once
// The caller's file and line. std::source_location is not usable with clang 14 on
// libstdc++ 12 (it needs __builtin_source_location), so we use the builtins both
// compilers have.

#include <string>

namespace morvi {

struct SourceLocation {
  const char* file = "";
  unsigned line = 0;

  static constexpr SourceLocation current(const char* file = __builtin_FILE(), unsigned line = __builtin_LINE()) {
    return SourceLocation{file, line};
  }
  // "file:line", no column.
  std::string to_string() const { return std::string(file) + ":" + std::to_string(line); }
};

}  // namespace morvi
