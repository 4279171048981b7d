#pragma once
// A reader of absolute URIs (RFC 3986: scheme ":" hier-part, with optional query and
// fragment) that splits a text into its parts without decoding or normalising anything.

#include <optional>
#include <string_view>

namespace morvi::core {

// Views into the parsed text. Optional parts are empty optionals when the delimiter that
// introduces them is missing ("ws://h" has no port; "ws://h:" has an empty one).
struct UriParts {
  std::string_view scheme;
  std::optional<std::string_view> authority;  // between "//" and the path
  std::optional<std::string_view> userinfo;   // before "@" in the authority
  std::string_view host;                      // IP literals keep their brackets
  std::optional<std::string_view> port;       // digits after the host's ":"
  std::string_view path;
  std::optional<std::string_view> query;
  std::optional<std::string_view> fragment;
};

// Parses `text` as a URI with a scheme; none when any byte breaks the RFC 3986 grammar
// (non-ASCII bytes, spaces and bad percent escapes included). IP literals must hold a
// valid IPv6 address or an "IPvFuture" form.
std::optional<UriParts> parse_absolute_uri(std::string_view text);

}  // namespace morvi::core
