#pragma once
// The value of one series in a Prometheus text exposition, as written after the series name.

#include <optional>
#include <sstream>
#include <string>

namespace morvi::testing {

inline std::optional<std::string> sample(const std::string& exposition, const std::string& series) {
  std::istringstream in(exposition);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(series + " ", 0) == 0) return line.substr(series.size() + 1);
  }
  return std::nullopt;
}

}  // namespace morvi::testing
