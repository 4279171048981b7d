/*
 * Decides whether a request head is an acceptable WebSocket upgrade and builds the exact response
 * bytes for either outcome. The head is cut into a request line and header lines, the few relevant
 * headers are gathered in one pass, and the requirements are tested only after the last line.
 * Parsing works on views into the caller's buffer, while the returned strings are owned. Nothing
 * is written to a socket here.
 */
#include "websocket/ws_handshake.hpp"

#include <openssl/sha.h>

#include <optional>

#include "base/base64.hpp"
#include "base/bytes.hpp"

namespace morvi::websocket {

namespace {

constexpr std::string_view kWebSocketGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// Folds ASCII letters only, so the result does not depend on the locale.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// One comma-separated item of `value` equals `token`, ignoring ASCII case.
bool has_token(std::string_view value, std::string_view token) {
  // For "keep-alive, Upgrade" the first pass compares "keep-alive" and the second, after trimming,
  // "Upgrade". Without a comma, substr takes the whole remainder and the loop ends after it.
  while (!value.empty()) {
    const std::size_t comma = value.find(',');
    if (iequals(trim(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

// The optionals tell an absent header from an empty one. Their views point into the request head
// and must not outlive it.
struct UpgradeHeaders {
  bool upgrade_websocket = false;
  bool connection_upgrade = false;
  std::optional<std::string_view> key;
  std::optional<std::string_view> version;
};

// `version_header` adds the supported version to the answer, used where the client's version
// header was the problem.
Failure<WsHandshakeRefusal> refuse(std::string reason, bool version_header = false) {
  std::string response = "HTTP/1.1 400 Bad Request\r\n";
  if (version_header) response += "Sec-WebSocket-Version: 13\r\n";
  response += "Connection: close\r\nContent-Length: 0\r\n\r\n";
  return fail(WsHandshakeRefusal{std::move(response), "WebSocket handshake failed: " + std::move(reason)});
}

}  // namespace

std::string websocket_accept_key(std::string_view client_key) {
  // The key is hashed as the text the client sent, not as its decoded 16 bytes.
  std::string input(client_key);
  input += kWebSocketGuid;
  ByteArray<SHA_DIGEST_LENGTH> digest{};
  SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest.data());
  return base64_encode(digest);
}

Result<WsHandshake, WsHandshakeRefusal> websocket_server_handshake(std::string_view head) {
  const std::size_t end = head.find("\r\n\r\n");
  if (end == std::string_view::npos) return refuse("incomplete request head");
  const std::size_t head_size = end + 4;
  // Keeps the CRLF of the last line but not the blank line, so each line below ends in CRLF and
  // the finds always succeed. A head without headers leaves `rest` empty after the request line.
  std::string_view rest = head.substr(0, end + 2);

  const std::size_t line_end = rest.find("\r\n");
  const std::string_view request_line = rest.substr(0, line_end);
  rest.remove_prefix(line_end + 2);
  if (!request_line.starts_with("GET ") || !request_line.ends_with(" HTTP/1.1")) {
    return refuse("not an HTTP/1.1 GET request");
  }

  UpgradeHeaders h;
  while (!rest.empty()) {
    const std::size_t eol = rest.find("\r\n");
    const std::string_view line = rest.substr(0, eol);
    rest.remove_prefix(eol + 2);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return refuse("malformed header line");
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = trim(line.substr(colon + 1));
    if (iequals(name, "upgrade")) {
      // Or-ing keeps an earlier match when the header is repeated, so the tokens may be spread
      // over several lines.
      h.upgrade_websocket = h.upgrade_websocket || has_token(value, "websocket");
    } else if (iequals(name, "connection")) {
      h.connection_upgrade = h.connection_upgrade || has_token(value, "upgrade");
    } else if (iequals(name, "sec-websocket-key")) {
      if (h.key) return refuse("repeated Sec-WebSocket-Key");
      h.key = value;
    } else if (iequals(name, "sec-websocket-version")) {
      if (h.version) return refuse("repeated Sec-WebSocket-Version", true);
      h.version = value;
    }
  }
  if (!h.upgrade_websocket) return refuse("no Upgrade: websocket header");
  if (!h.connection_upgrade) return refuse("no Connection: upgrade header");
  if (!h.version || *h.version != "13") return refuse("unsupported Sec-WebSocket-Version", true);
  if (!h.key) return refuse("no Sec-WebSocket-Key header");
  // Decoded only to check the length; the accept key below is computed from the text.
  const auto nonce = base64_decode(*h.key);
  if (!nonce || nonce->size() != 16) return refuse("Sec-WebSocket-Key is not 16 bytes in base64");

  std::string response =
      "HTTP/1.1 101 Switching Protocols\r\n"
      "Upgrade: websocket\r\n"
      "Connection: Upgrade\r\n"
      "Sec-WebSocket-Accept: ";
  response += websocket_accept_key(*h.key);
  response += "\r\n\r\n";
  // head_size tells the caller where bytes following the head begin in the same buffer.
  return WsHandshake{std::move(response), head_size};
}

}  // namespace morvi::websocket
