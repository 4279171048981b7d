/*
 * Derives a content type from the text of a path alone, without touching the file. The last normal
 * component is isolated first, then its extension is cut at the final dot and compared with a
 * small table in order. Whatever finds no match ends at the default type, so callers have no
 * failure to handle.
 */
#include "decoy/mime_types.hpp"

#include <array>
#include <utility>

#include "decoy/unicode_text.hpp"

namespace morvi::decoy {
namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 24> kTypes = {{
    {"js", "application/javascript"}, {"mjs", "application/javascript"}, {"htm", "text/html"},
    {"html", "text/html"}, {"css", "text/css"}, {"txt", "text/plain"}, {"xml", "application/xml"},
    {"json", "application/json"}, {"png", "image/png"}, {"jpg", "image/jpeg"}, {"jpeg", "image/jpeg"},
    {"gif", "image/gif"}, {"svg", "image/svg+xml"}, {"ico", "image/x-icon"}, {"webp", "image/webp"},
    {"ttf", "font/ttf"}, {"otf", "font/otf"}, {"woff", "font/woff"}, {"woff2", "font/woff2"},
    {"wasm", "application/wasm"}, {"pdf", "application/pdf"}, {"mp3", "audio/mpeg"}, {"mp4", "video/mp4"},
    {"webm", "video/webm"},
}};

// The last normal component, as a path library would see it: trailing "/" and "." are
// skipped; a path ending in ".." or a root has none.
std::string_view last_normal_component(std::string_view path) {
  while (true) {
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    if (path.empty()) return {};
    const std::size_t slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (name == ".") {
      // Only the dot goes here; the next round strips the slash before it, so "a.js/." yields
      // "a.js".
      path.remove_suffix(1);
      continue;
    }
    if (name == "..") return {};
    return name;
  }
}

}  // namespace

// The result views a string literal, never `path`, so it stays valid after the path is gone.
std::string_view mime_type_for_path(std::string_view path) {
  const std::string_view name = last_normal_component(path);
  const std::size_t dot = name.rfind('.');
  // A dot at position 0 marks a hidden name: ".css" gets the default, while ".a.css" is text/css.
  if (name.empty() || dot == std::string_view::npos || dot == 0) return kDefaultContentType;
  const std::string_view extension = name.substr(dot + 1);
  if (extension.empty() || !is_valid_utf8(extension)) return kDefaultContentType;
  for (const auto& [ext, type] : kTypes) {
    if (equals_ignore_ascii_case(extension, ext)) return type;
  }
  return kDefaultContentType;
}

}  // namespace morvi::decoy
