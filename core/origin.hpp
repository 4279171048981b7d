#pragma once
// Origin texts ("scheme://host:port"): the one form in which a WebSocket or web endpoint is named.
//
// An origin names a WebSocket or web endpoint in one way: the scheme in lower case (ws, wss,
// http or https), "://", the host, ":", the port in decimal, and nothing else. A missing port
// is replaced by the scheme's default (80 for ws and http, 443 for wss and https).

#include <optional>
#include <string>
#include <string_view>

namespace morvi::core {

// The lenient origin form of a configured URL ("ws://127.0.0.1:18443"), or none.
// Trims white space, reads the rest as an absolute URI, lower-cases scheme and host and
// drops user information, path, query and fragment. A port that is not a number from 0 to
// 65535 is replaced by the default one. None when the text is not a URI, the scheme is not
// one of the four, or there is no authority or an empty host.
std::optional<std::string> normalize_origin(std::string_view text);

// The strict canonical origin of a URL, or none. Besides what normalize_origin does it
// refuses non-ASCII bytes, user information and out-of-range ports, removes one trailing dot
// of the host (two fail), requires a bracketed host to be a valid IPv6 address and writes IP
// addresses in their standard form ("[2001:db8::1]", "192.0.2.1").
std::optional<std::string> canonical_origin(std::string_view text);

}  // namespace morvi::core
