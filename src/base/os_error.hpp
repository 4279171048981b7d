#pragma once
// The operating system's view of a failed call, written the way operators read it in error
// chains and log lines: "No such file or directory (os error 2)".

#include <string>
#include <string_view>
#include <system_error>

#include "base/error.hpp"

namespace morvi {

// "<description> (os error <n>)" for an errno value.
std::string os_error_text(int errno_value);
// The same for a system error_code; other categories give their message alone.
std::string os_error_text(const std::error_code& code);

// An Error holding os_error_text(errno_value).
inline Error os_error(int errno_value) { return Error(os_error_text(errno_value)); }

// A path is handed to the system as a C string, which ends at its first NUL: the call would
// name another, shorter path. Such a path is refused with this text instead.
inline constexpr std::string_view kPathContainsNul = "path contains NUL";
inline bool contains_nul(std::string_view path) { return path.find('\0') != std::string_view::npos; }

}  // namespace morvi
