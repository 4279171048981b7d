// The request head a stranger sends first, read the way the connection reads it: the head
// parser, the upgrade test for a fixed secret path, and the WebSocket handshake answer.
// Properties: bytes after the first CR LF CR LF never change a result; a parsed head has
// the shape the decoy handler relies on; only a parsed upgrade head for the secret path
// passes the upgrade test; the handshake answers either 101 with a head size that ends at
// the blank line, or 400 with a reason.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "decoy/request_head.hpp"
#include "fuzz/fuzz_check.hpp"
#include "websocket/ws_handshake.hpp"

namespace {

constexpr std::string_view kSecretPath = "/s";
constexpr std::string_view kHeadEnd = "\r\n\r\n";

bool same_head(const morvi::decoy::RequestHead& a, const morvi::decoy::RequestHead& b) {
  return a.method == b.method && a.target == b.target && a.http11 == b.http11 && a.has_host == b.has_host &&
         a.range == b.range && a.if_none_match == b.if_none_match && a.if_modified_since == b.if_modified_since &&
         a.if_range == b.if_range && a.websocket_upgrade == b.websocket_upgrade;
}

bool same_outcome(const std::optional<morvi::decoy::RequestHead>& a,
                  const std::optional<morvi::decoy::RequestHead>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || same_head(*a, *b);
}

void check_handshake(std::string_view octets) {
  using morvi::websocket::websocket_server_handshake;
  const auto answer = websocket_server_handshake(octets);
  if (answer) {
    FUZZ_CHECK(answer->response.starts_with("HTTP/1.1 101 Switching Protocols\r\n"));
    FUZZ_CHECK(answer->response.ends_with(kHeadEnd));
    FUZZ_CHECK(answer->head_size >= kHeadEnd.size() && answer->head_size <= octets.size());
    FUZZ_CHECK(octets.find(kHeadEnd) + kHeadEnd.size() == answer->head_size);
  } else {
    FUZZ_CHECK(answer.error().response.starts_with("HTTP/1.1 400 Bad Request\r\n"));
    FUZZ_CHECK(answer.error().response.ends_with(kHeadEnd));
    FUZZ_CHECK(answer.error().reason.starts_with("WebSocket handshake failed: "));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace morvi::decoy;
  const std::string_view octets(reinterpret_cast<const char*>(data), size);

  const auto head = parse_request_head(octets);
  const bool upgrade = is_websocket_upgrade_for_path(kSecretPath, octets);
  if (head) {
    FUZZ_CHECK(!head->method.empty());
    for (const char c : head->method) FUZZ_CHECK(c >= 'A' && c <= 'Z');
    FUZZ_CHECK(!head->target.empty() && head->target.find(' ') == std::string::npos);
    FUZZ_CHECK(!head->websocket_upgrade || (head->method == "GET" && head->http11));
  }
  if (upgrade) FUZZ_CHECK(head && head->websocket_upgrade && path_before_query(head->target) == kSecretPath);

  // What follows the head (a body, a pipelined request) must not matter.
  if (const std::size_t end = octets.find(kHeadEnd); end != std::string_view::npos) {
    const std::string_view bare = octets.substr(0, end + kHeadEnd.size());
    if (bare.size() != octets.size()) {
      FUZZ_CHECK(same_outcome(parse_request_head(bare), head));
      FUZZ_CHECK(is_websocket_upgrade_for_path(kSecretPath, bare) == upgrade);
    }
  }

  check_handshake(octets);
  return 0;
}
