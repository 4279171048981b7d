/*
 * Builds the data of each server reply as JSON text paired with its type word. Each payload
 * function hands build() a lambda that writes members; build() opens the object, runs the lambda
 * and closes it before taking the text. The lambdas hold references to the function's parameters,
 * which is sound because they run before it returns. The order of the write calls is the order of
 * the keys in the output.
 */
#include "protocol/server_payloads.hpp"

#include <algorithm>

#include "base/json_writer.hpp"
#include "protocol/message_types.hpp"

namespace morvi::protocol {
namespace {

// Upper bound, in bytes, on a client's request id that may be copied into a reply.
constexpr std::size_t kMaxEchoedIdBytes = 64;

// Writes one data object: `fields` adds the members, the result is the payload's data.
template <class Fields>
SignalingPayload build(std::string_view type, Fields&& fields) {
  json::Writer writer;
  writer.begin_object();
  fields(writer);
  writer.end_object();
  // The text is moved out of the writer, so this must follow end_object(); the writer is not used
  // afterwards.
  return SignalingPayload{std::string(type), std::move(writer).take()};
}

void write_optional(json::Writer& writer, std::string_view key, const std::optional<std::string>& value) {
  // The presence test belongs here because write_optional_string_field takes a plain string and
  // writes whatever it is given. A present but empty string is therefore still written.
  if (value) write_optional_string_field(writer, key, *value);
}

}  // namespace

std::string_view error_code_name(ErrorCode code) {
  switch (code) {
    case ErrorCode::InvalidMessage: return "InvalidMessage";
    case ErrorCode::RateLimited: return "RateLimited";
    case ErrorCode::TargetOffline: return "TargetOffline";
    case ErrorCode::TargetNotFound: return "TargetNotFound";
    case ErrorCode::KeyBundleExpired: return "KeyBundleExpired";
    case ErrorCode::RelayUnavailable: return "RelayUnavailable";
    case ErrorCode::AuthenticationFailed: return "AuthenticationFailed";
    case ErrorCode::VersionMismatch: return "VersionMismatch";
    case ErrorCode::InternalError: return "InternalError";
  }
  // Reached only for a value outside the enum, such as one made by a cast; a new code needs its
  // own case above or it would be reported under this name.
  return "InternalError";
}

SignalingPayload pong_payload(std::uint64_t server_time) {
  return build(message_type::kPong, [&](json::Writer& w) { write_u64_field(w, "server_time", server_time); });
}

SignalingPayload error_payload(ErrorPayload payload) {
  return build(message_type::kError, [&](json::Writer& w) {
    // Code and message are required members: despite the helper's name they are written
    // unconditionally, even when the message is empty.
    write_optional_string_field(w, "code", error_code_name(payload.code));
    write_optional_string_field(w, "message", payload.message);
    write_optional(w, "request_id", payload.request_id);
  });
}

SignalingPayload hello_response_payload(HelloResponsePayload payload) {
  return build(message_type::kHelloResponse, [&](json::Writer& w) {
    write_u32_field(w, "selected_version", payload.selected_version);
    // The nested object is written by hand with the same writer, so its begin and end must stay
    // paired or the later members would land inside server_info.
    w.key("server_info");
    w.begin_object();
    write_optional_string_field(w, "version", payload.server_info.version);
    write_string_list_field(w, "capabilities", payload.server_info.capabilities);
    w.end_object();
    write_optional(w, "auth_challenge", payload.auth_challenge);
    // Tests presence, not value, so a stored 0 is still written.
    if (payload.knock_ttl_hours) write_u32_field(w, "knock_ttl_hours", *payload.knock_ttl_hours);
    if (payload.relay_identity) write_relay_identity_field(w, *payload.relay_identity);
  });
}

SignalingPayload relay_response_payload(RelayResponsePayload payload) {
  return build(message_type::kRelayResponse, [&](json::Writer& w) {
    write_status_field(w, payload.status);
    write_optional(w, "circuit_id", payload.circuit_id);
    write_optional(w, "relay_endpoint", payload.relay_endpoint);
    write_optional(w, "relay_token", payload.relay_token);
    write_optional(w, "target_endpoint", payload.target_endpoint);
    write_optional(w, "target_circuit_id", payload.target_circuit_id);
  });
}

SignalingPayload lookup_key_bundle_response_payload(LookupKeyBundleResponsePayload payload) {
  return build(message_type::kLookupKeyBundleResponse, [&](json::Writer& w) {
    write_status_field(w, payload.status);
    // Returns from the lambda only; build() still closes the object, leaving a reply that holds
    // just the status.
    if (!payload.bundle) return;  // left out, not null
    const KeyBundle& bundle = *payload.bundle;
    w.key("bundle");
    w.begin_object();
    write_optional_string_field(w, "identity_key", bundle.identity_key);
    write_optional_string_field(w, "identity_agreement_key", bundle.identity_agreement_key);
    write_optional_string_field(w, "kem_pk", bundle.kem_pk);
    write_optional_string_field(w, "bundle_signature", bundle.bundle_signature);
    // Not conditional like the optional members: a bundle without one-time keys still goes through
    // this call.
    write_string_list_field(w, "one_time_pre_keys", bundle.one_time_pre_keys);
    w.end_object();
  });
}

SignalingPayload publish_key_bundle_response_payload(PublishKeyBundleResponsePayload payload) {
  return build(message_type::kPublishKeyBundleResponse, [&](json::Writer& w) {
    write_status_field(w, payload.status);
    write_optional(w, "bundle_id", payload.bundle_id);
    write_optional(w, "next_challenge", payload.next_challenge);
  });
}

std::optional<std::string> echoed_request_id(std::string_view id) {
  // An id of 64 bytes passes and one of 65 is dropped whole rather than cut, so a client never
  // sees a shortened id that matches no request.
  if (id.empty() || id.size() > kMaxEchoedIdBytes) return std::nullopt;
  const bool printable = std::all_of(id.begin(), id.end(), [](char c) {
    // Read as unsigned so bytes above 0x7F compare by their real value: 0xC3, the start of a UTF-8
    // letter, exceeds 0x7E and rejects the id.
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 0x21 && byte <= 0x7E;
  });
  if (!printable) return std::nullopt;
  return std::string(id);
}

}  // namespace morvi::protocol
