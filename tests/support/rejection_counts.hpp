#pragma once
// Reads one series of morvi_rejections_total from the process-wide registry, so a test can
// assert how many refusals of a reason its own steps counted (take the value before and
// after: other tests of the same process count too).

#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>

#include "metrics/metrics.hpp"

namespace morvi::testing {

inline std::uint64_t rejection_count(std::string_view reason) {
  const std::string needle = "morvi_rejections_total{reason=\"" + std::string(reason) + "\"} ";
  const std::string text = metrics::gather_text();
  const auto at = text.find(needle);
  if (at == std::string::npos) return 0;
  std::istringstream value(text.substr(at + needle.size()));
  double count = 0;
  value >> count;
  return static_cast<std::uint64_t>(count);
}

// Counts the rejections of one reason made while it is alive.
class RejectionDelta {
 public:
  explicit RejectionDelta(std::string_view reason) : reason_(reason), start_(rejection_count(reason)) {}
  std::uint64_t count() const { return rejection_count(reason_) - start_; }

 private:
  std::string reason_;
  std::uint64_t start_;
};

}  // namespace morvi::testing
