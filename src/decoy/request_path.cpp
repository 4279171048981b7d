#include "decoy/request_path.hpp"

#include <optional>

#include "decoy/unicode_text.hpp"

namespace morvi::decoy {
namespace {

std::optional<int> hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return std::nullopt;
}

std::optional<std::string> percent_decode(std::string_view segment) {
  std::string out;
  out.reserve(segment.size());
  for (std::size_t i = 0; i < segment.size(); ++i) {
    if (segment[i] != '%') {
      out.push_back(segment[i]);
      continue;
    }
    if (segment.size() - i < 3) return std::nullopt;
    const auto hi = hex_value(segment[i + 1]);
    const auto lo = hex_value(segment[i + 2]);
    if (!hi || !lo) return std::nullopt;
    out.push_back(static_cast<char>((*hi << 4) | *lo));
    i += 2;
  }
  return out;
}

bool has_control_character(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto cp = decode_utf8_at(text, pos);
    if (!cp) return true;  // not reached for validated text
    if (*cp <= 0x1F || (*cp >= 0x7F && *cp <= 0x9F)) return true;
  }
  return false;
}

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

}  // namespace

DecodedPath decode_request_path(std::string_view path) {
  DecodedPath out;
  bool bad = false;
  bool hidden = false;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    const std::size_t slash = path.find('/', pos);
    const std::size_t stop = slash == std::string_view::npos ? path.size() : slash;
    const std::string_view segment = path.substr(pos, stop - pos);
    pos = stop + 1;
    if (segment.empty()) continue;
    auto decoded = percent_decode(segment);
    if (!decoded || !is_valid_utf8(*decoded) || *decoded == ".." ||
        decoded->find_first_of("/\\") != std::string::npos || has_control_character(*decoded)) {
      bad = true;
      continue;
    }
    if (decoded->front() == '.') {
      hidden = true;
      continue;
    }
    out.components.push_back(std::move(*decoded));
  }
  if (bad) {
    out.verdict = PathVerdict::Bad;
  } else if (hidden) {
    out.verdict = PathVerdict::Hidden;
  }
  return out;
}

std::vector<std::string> collect_normal_components(std::string_view path) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    const std::size_t slash = path.find('/', pos);
    const std::size_t stop = slash == std::string_view::npos ? path.size() : slash;
    const std::string_view piece = path.substr(pos, stop - pos);
    pos = stop + 1;
    if (piece.empty() || piece == "." || piece == ".." || !is_valid_utf8(piece)) continue;
    out.emplace_back(piece);
  }
  return out;
}

std::string redirect_location(const std::vector<std::string>& components) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "/";
  for (const auto& component : components) {
    for (const char c : component) {
      const auto octet = static_cast<unsigned char>(c);
      if (is_unreserved(octet)) {
        out.push_back(c);
      } else {
        out.push_back('%');
        out.push_back(kHex[octet >> 4]);
        out.push_back(kHex[octet & 0x0F]);
      }
    }
    out.push_back('/');
  }
  return out;
}

}  // namespace morvi::decoy
