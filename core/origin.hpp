#pragma once
// Origin texts ("scheme://host:port") and the invite link of the shared core library.

#include <optional>
#include <string>
#include <string_view>

namespace morvi::core {

// The lenient origin form of a configured URL ("ws://127.0.0.1:18443"), or none.
std::optional<std::string> normalize_origin(std::string_view text);

}  // namespace morvi::core
