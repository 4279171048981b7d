#pragma once
// The validation every payload the relay reads must pass before it is served. A failure
// gives the exact text the client (or the log, for a publish) sees.

#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "protocol/client_payloads.hpp"

namespace morvi::signaling {

// Types whose payload is validated: "connection_request", "lookup_key_bundle",
// "ice_candidate", "relay_request" and "publish_key_bundle".
bool is_validated_type(std::string_view type);

// The first failing check's text for a validated type, or none when the payload passes (or
// the type is not validated). Absent data is read as the JSON text null.
std::optional<std::string_view> validate_payload(std::string_view type, const std::optional<std::string>& data);

// A "publish_key_bundle" payload that passed validation, with its ML-KEM key already decoded.
struct ValidPublish {
  protocol::PublishKeyBundlePayload payload;
  Bytes kem_pk;
};

// The publish validation of validate_payload, keeping what it parsed and decoded for the
// key authentication that follows.
Result<ValidPublish, std::string_view> validate_publish_payload(const std::optional<std::string>& data);

}  // namespace morvi::signaling
