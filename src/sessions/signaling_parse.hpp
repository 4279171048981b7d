#pragma once
// How a failed reading of a client's JSON signaling message is named in the log.

#include <string_view>

#include "protocol/unified_frame.hpp"

namespace morvi::sessions {

// The class of a JSON reading error: "Eof" for cut-off text, "Data" for well-formed JSON of
// the wrong shape, otherwise "Syntax".
std::string_view json_error_class(const protocol::FrameDecodeError& error);

}  // namespace morvi::sessions
