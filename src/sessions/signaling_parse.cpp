/*
 * Sorts a decode error into a log class by searching its detail text for fixed phrases; cut-off
 * text is tested first, so a detail matching both lists counts as Eof.
 */
#include "sessions/signaling_parse.hpp"

#include <string>

namespace morvi::sessions {

std::string_view json_error_class(const protocol::FrameDecodeError& error) {
  const std::string& d = error.detail();
  if (d.find("EOF") != std::string::npos || d.find("end of input") != std::string::npos) return "Eof";
  if (d.find("missing field") != std::string::npos || d.find("invalid type") != std::string::npos ||
      d.find("duplicate field") != std::string::npos || d.find("invalid length") != std::string::npos ||
      d.find("invalid value") != std::string::npos) {
    return "Data";
  }
  return "Syntax";
}

}  // namespace morvi::sessions
