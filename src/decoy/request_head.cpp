#include "decoy/request_head.hpp"

#include "decoy/unicode_text.hpp"

namespace morvi::decoy {
namespace {

constexpr std::string_view kHeadEnd = "\r\n\r\n";
constexpr std::string_view kLineEnd = "\r\n";

bool is_method(std::string_view method) {
  if (method.empty()) return false;
  for (const char c : method) {
    if (c < 'A' || c > 'Z') return false;
  }
  return true;
}

}  // namespace

std::string_view path_before_query(std::string_view target) {
  return target.substr(0, target.find_first_of("?#"));
}

bool header_has_token(std::string_view value, std::string_view token) {
  while (true) {
    const std::size_t comma = value.find(',');
    if (equals_ignore_ascii_case(trim_unicode_whitespace(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) return false;
    value.remove_prefix(comma + 1);
  }
}

std::optional<RequestHead> parse_request_head(std::string_view octets) {
  if (octets.size() < 4) return std::nullopt;
  const std::size_t end = octets.find(kHeadEnd);
  if (end == std::string_view::npos) return std::nullopt;
  const std::string_view head = octets.substr(0, end);
  if (!is_valid_utf8(head)) return std::nullopt;

  const std::size_t line_end = head.find(kLineEnd);
  const std::string_view request_line = head.substr(0, line_end);
  std::string_view rest = line_end == std::string_view::npos ? std::string_view() : head.substr(line_end + 2);
  const bool has_header_lines = line_end != std::string_view::npos;

  // Exactly two single blanks: "A  B C" or " A B" leave an empty part and fail below.
  const std::size_t sp1 = request_line.find(' ');
  if (sp1 == std::string_view::npos) return std::nullopt;
  const std::size_t sp2 = request_line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || request_line.find(' ', sp2 + 1) != std::string_view::npos) return std::nullopt;
  const std::string_view method = request_line.substr(0, sp1);
  const std::string_view target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string_view version = request_line.substr(sp2 + 1);
  if (!is_method(method) || target.empty()) return std::nullopt;
  RequestHead out;
  if (version == "HTTP/1.1") {
    out.http11 = true;
  } else if (version != "HTTP/1.0") {
    return std::nullopt;
  }
  out.method = std::string(method);
  out.target = std::string(target);

  bool upgrade_seen = false;
  bool connection_seen = false;
  bool key_seen = false;
  while (has_header_lines) {
    const std::size_t next = rest.find(kLineEnd);
    const std::string_view line = rest.substr(0, next);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = trim_unicode_whitespace(line.substr(colon + 1));
    if (equals_ignore_ascii_case(name, "Host")) {
      out.has_host = !value.empty();
    } else if (equals_ignore_ascii_case(name, "Range")) {
      out.range = std::string(value);
    } else if (equals_ignore_ascii_case(name, "If-Range")) {
      out.if_range = std::string(value);
    } else if (equals_ignore_ascii_case(name, "If-None-Match")) {
      out.if_none_match = std::string(value);
    } else if (equals_ignore_ascii_case(name, "If-Modified-Since")) {
      out.if_modified_since = std::string(value);
    } else if (equals_ignore_ascii_case(name, "Upgrade")) {
      upgrade_seen = upgrade_seen || header_has_token(value, "websocket");
    } else if (equals_ignore_ascii_case(name, "Connection")) {
      connection_seen = connection_seen || header_has_token(value, "upgrade");
    } else if (equals_ignore_ascii_case(name, "Sec-WebSocket-Key")) {
      key_seen = !value.empty();
    }
    if (next == std::string_view::npos) break;
    rest.remove_prefix(next + 2);
  }
  out.websocket_upgrade = out.method == "GET" && out.http11 && upgrade_seen && connection_seen && key_seen;
  return out;
}

bool is_websocket_upgrade_for_path(std::string_view websocket_path, std::string_view octets) {
  const auto head = parse_request_head(octets);
  return head && head->websocket_upgrade && path_before_query(head->target) == websocket_path;
}

}  // namespace morvi::decoy
