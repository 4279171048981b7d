#pragma once
// The explicit port of a configured origin ("ws://host:PORT/..."). The lenient origin
// normaliser quietly replaces a port it cannot read with the scheme's default, which would
// bind plaintext connection proofs to an origin the operator never wrote; the configuration
// check refuses such a port instead.

#include <string_view>

namespace morvi::config {

// False when the origin's authority carries a non-empty port that is not all digits or is
// above 65535; true otherwise (no port, an empty port, or a valid one). Only the port is
// judged here.
bool dev_origin_port_is_valid(std::string_view origin);

}  // namespace morvi::config
