/*
 * Renders one error in two forms, both with the message first and the causes in the order causes()
 * gives them: an indented block, or a single joined string.
 */
#include "app/error_report.hpp"

#include <fmt/format.h>

#include <string_view>
#include <vector>

namespace morvi::app {

namespace {

// Appends `text` with `first_prefix` before its first line and `indent` before every other.
void append_indented(std::string& out, std::string_view first_prefix, std::string_view indent,
                     std::string_view text) {
  out += first_prefix;
  std::size_t start = 0;
  while (true) {
    std::size_t newline = text.find('\n', start);
    if (newline == std::string_view::npos) {
      out += text.substr(start);
      break;
    }
    // The line feed is copied along with its line, so the indent lands at the start of the next
    // one.
    out += text.substr(start, newline + 1 - start);
    out += indent;
    start = newline + 1;
  }
  out += '\n';
}

}  // namespace

std::string format_error_report(const Error& error) {
  std::string out = "Error: " + error.message() + "\n";
  const std::vector<std::string> causes = error.causes();
  if (causes.empty()) return out;
  out += "\nCaused by:\n";
  if (causes.size() == 1) {
    append_indented(out, "    ", "    ", causes.front());
    return out;
  }
  for (std::size_t i = 0; i < causes.size(); ++i) {
    // Five columns, a colon and a space make seven characters, matching the seven spaces of
    // continuation lines.
    append_indented(out, fmt::format("{:>5}: ", i), "       ", causes[i]);
  }
  return out;
}

std::string error_chain_text(const Error& error) {
  std::string out = error.message();
  for (const std::string& cause : error.causes()) {
    out += ": ";
    out += cause;
  }
  return out;
}

}  // namespace morvi::app
