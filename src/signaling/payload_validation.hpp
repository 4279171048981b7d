#pragma once
// The validation every payload the relay reads must pass before it is served. A failure
// gives the exact text the client (or the log, for a publish) sees.

#include <optional>
#include <string>
#include <string_view>

namespace morvi::signaling {

// Types whose payload is validated: "connection_request", "lookup_key_bundle",
// "ice_candidate", "relay_request" and "publish_key_bundle".
bool is_validated_type(std::string_view type);

// The first failing check's text for a validated type, or none when the payload passes (or
// the type is not validated). Absent data is read as the JSON text null.
std::optional<std::string_view> validate_payload(std::string_view type, const std::optional<std::string>& data);

}  // namespace morvi::signaling
