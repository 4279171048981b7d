#pragma once
// Content types of the decoy's files, chosen by extension like a plain static web server.

#include <string_view>

namespace morvi::decoy {

inline constexpr std::string_view kDefaultContentType = "application/octet-stream";

// The content type for the extension of the path's last component, compared after ASCII
// lower-casing; the default for no extension, a hidden name without another ".", a last
// component that is not a normal name ("/", ".."), or an extension that is not UTF-8.
std::string_view mime_type_for_path(std::string_view path);

}  // namespace morvi::decoy
