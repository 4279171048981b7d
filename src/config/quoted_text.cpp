/*
 * Escapes byte by byte in one pass, so multi-byte UTF-8 sequences go through piece by piece
 * unchanged.
 */
#include "config/quoted_text.hpp"

#include <fmt/format.h>

namespace morvi::config {

std::string quoted_text(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (const char ch : text) {
    // Unsigned, because UTF-8 bytes would be negative in a signed char and pass for control
    // characters below.
    const auto byte = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\0': out += "\\0"; break;
      default:
        if (byte < 0x20 || byte == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", byte);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace morvi::config
