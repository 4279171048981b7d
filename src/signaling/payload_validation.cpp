/*
 * Checks client payloads before they are served and answers with the text of the first check that
 * fails. Four request types share one template, which parses the JSON and measures a single
 * identity field, while a publish goes through a longer list of checks. validate_payload and
 * validate_publish_payload run the same publish checks, but only the second hands back the parsed
 * payload and decoded key. The error texts are views of string literals, so they stay valid after
 * the call.
 */
#include "signaling/payload_validation.hpp"

#include <algorithm>

#include "protocol/client_payloads.hpp"
#include "protocol/kem_pk.hpp"

namespace morvi::signaling {
namespace {

// Identity fields of the legacy requests carry the raw 32-byte key as text.
constexpr std::size_t kRawIdentityBytes = 32;

// Uppercase digits are refused. The length counts characters, so 64 of them spell 32 bytes.
bool is_lower_hex(std::string_view text, std::size_t length) {
  return text.size() == length &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The order of the checks is visible to callers: when several fields are wrong, the earliest one
// here decides the text.
Result<ValidPublish, std::string_view> validate_publish(std::string_view data) {
  auto parsed = protocol::PublishKeyBundlePayload::from_json(data);
  if (!parsed) {
    return fail("malformed publish_key_bundle payload");
  }
  const protocol::KeyBundle& bundle = parsed->key_bundle;
  if (!is_lower_hex(bundle.identity_key, 64)) {
    return fail("identity_key must be 64 lowercase hex characters");
  }
  if (!is_lower_hex(bundle.identity_agreement_key, 64)) {
    return fail("identity_agreement_key must be 64 lowercase hex characters");
  }
  std::optional<Bytes> kem_pk = protocol::decode_kem_pk(bundle.kem_pk);
  if (!kem_pk) {
    return fail("kem_pk must be standard base64 of exactly 1184 bytes");
  }
  if (!is_lower_hex(bundle.bundle_signature, 128)) {
    return fail("bundle_signature must be 128 lowercase hex characters");
  }
  if (!bundle.one_time_pre_keys.empty()) {
    return fail("one_time_pre_keys must be empty");
  }
  if (!is_lower_hex(parsed->conn_signature, 128)) {
    return fail("conn_signature must be 128 lowercase hex characters");
  }
  // `bundle` refers into `parsed`, so this move has to come after its last use.
  return ValidPublish{std::move(*parsed), std::move(*kem_pk)};
}

// `field` picks the identity string out of the parsed payload. Its size is counted in bytes of raw
// text, so a key written as 64 hex characters is refused with `wrong_length`.
template <class Payload, class Field>
std::optional<std::string_view> validate_target(std::string_view data, std::string_view malformed, Field field,
                                                std::string_view wrong_length) {
  auto parsed = Payload::from_json(data);
  if (!parsed) {
    return malformed;
  }
  if (field(*parsed).size() != kRawIdentityBytes) {
    return wrong_length;
  }
  return std::nullopt;
}

}  // namespace

// This list has to match the branches of validate_payload: a type named here without a branch
// there would be reported as validated while its payload passes unchecked.
bool is_validated_type(std::string_view type) {
  return type == "connection_request" || type == "lookup_key_bundle" || type == "ice_candidate" ||
         type == "relay_request" || type == "publish_key_bundle";
}

std::optional<std::string_view> validate_payload(std::string_view type, const std::optional<std::string>& data) {
  // The view points into `data` without copying it, which is enough because it is used only during
  // this call.
  const std::string_view text = data ? std::string_view(*data) : std::string_view("null");
  if (type == "publish_key_bundle") {
    auto valid = validate_publish(text);
    if (!valid) return valid.error();
    return std::nullopt;
  }
  if (type == "connection_request") {
    return validate_target<protocol::ConnectionRequestPayload>(
        text, "malformed connection_request payload", [](const auto& p) -> const std::string& { return p.target_identity; },
        "target_identity must be 32 bytes");
  }
  if (type == "lookup_key_bundle") {
    return validate_target<protocol::LookupKeyBundlePayload>(
        text, "malformed lookup_key_bundle payload", [](const auto& p) -> const std::string& { return p.identity_key; },
        "identity_key must be 32 bytes");
  }
  if (type == "ice_candidate") {
    return validate_target<protocol::IceCandidatePayload>(
        text, "malformed ice_candidate payload", [](const auto& p) -> const std::string& { return p.target_identity; },
        "target_identity must be 32 bytes");
  }
  if (type == "relay_request") {
    return validate_target<protocol::RelayRequestPayload>(
        text, "malformed relay_request payload", [](const auto& p) -> const std::string& { return p.target_identity; },
        "target_identity must be 32 bytes");
  }
  return std::nullopt;
}

Result<ValidPublish, std::string_view> validate_publish_payload(const std::optional<std::string>& data) {
  return validate_publish(data ? std::string_view(*data) : std::string_view("null"));
}

}  // namespace morvi::signaling
