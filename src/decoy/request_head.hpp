#pragma once
// The narrow HTTP/1.x request-head parser shared by request routing (is this the secret
// WebSocket upgrade?) and the decoy handler (method, target, conditional and range headers).

#include <optional>
#include <string>
#include <string_view>

namespace morvi::decoy {

struct RequestHead {
  std::string method;  // one or more ASCII capital letters
  std::string target;  // exactly as sent; non-empty, no blank
  bool http11 = false;  // "HTTP/1.1"; false for "HTTP/1.0"
  bool has_host = false;  // the last Host header had a non-empty value
  std::optional<std::string> range;
  std::optional<std::string> if_none_match;
  std::optional<std::string> if_modified_since;
  std::optional<std::string> if_range;
  bool websocket_upgrade = false;  // HTTP/1.1 GET with Upgrade, Connection and Sec-WebSocket-Key
};

// Parses the head that ends at the first CR LF CR LF of `octets` (what follows is ignored).
// None for anything this server does not understand: fewer than 4 octets, no end of head,
// invalid UTF-8, a request line other than "METHOD target HTTP/1.x" with single blanks, or
// a header line without ":". The caller treats none as a malformed request.
std::optional<RequestHead> parse_request_head(std::string_view octets);

// True only for a WebSocket upgrade whose target, up to "?" or "#", equals `websocket_path`
// octet for octet.
bool is_websocket_upgrade_for_path(std::string_view websocket_path, std::string_view octets);

// The target up to, not including, the first "?" or "#".
std::string_view path_before_query(std::string_view target);

// True when one comma-separated item of `value`, trimmed, equals `token` ignoring ASCII case.
bool header_has_token(std::string_view value, std::string_view token);

}  // namespace morvi::decoy
