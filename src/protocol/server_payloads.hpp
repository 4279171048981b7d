#pragma once
// The data records of the relay's replies and the builders that write each one as the data
// of a SignalingPayload: compact JSON, keys in the order of the record, absent optional
// fields left out with their key (null is never written). Building cannot fail.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/client_payloads.hpp"
#include "protocol/field_writers.hpp"
#include "protocol/relay_identity_info.hpp"
#include "protocol/signaling_message.hpp"

namespace morvi::protocol {

// The codes of "error" replies, written by name.
enum class ErrorCode : std::uint8_t {
  InvalidMessage,
  RateLimited,
  TargetOffline,
  TargetNotFound,
  KeyBundleExpired,
  RelayUnavailable,
  AuthenticationFailed,
  VersionMismatch,
  InternalError,
};

std::string_view error_code_name(ErrorCode code);

struct PongPayload {
  std::uint64_t server_time = 0;
};

struct ErrorPayload {
  ErrorCode code = ErrorCode::InvalidMessage;
  std::string message;
  std::optional<std::string> request_id;
};

struct ServerInfo {
  std::string version;
  std::vector<std::string> capabilities;
};

struct HelloResponsePayload {
  std::uint32_t selected_version = 0;
  ServerInfo server_info;
  std::optional<std::string> auth_challenge;
  std::optional<std::uint32_t> knock_ttl_hours;
  std::optional<RelayIdentityInfo> relay_identity;
};

struct RelayResponsePayload {
  ResponseStatus status = ResponseStatus::Ok;
  std::optional<std::string> circuit_id;
  std::optional<std::string> relay_endpoint;
  std::optional<std::string> relay_token;
  std::optional<std::string> target_endpoint;
  std::optional<std::string> target_circuit_id;
};

struct LookupKeyBundleResponsePayload {
  ResponseStatus status = ResponseStatus::Error;
  std::optional<KeyBundle> bundle;  // left out when absent
};

struct PublishKeyBundleResponsePayload {
  ResponseStatus status = ResponseStatus::Ok;
  std::optional<std::string> bundle_id;
  std::optional<std::string> next_challenge;
};

// Each builder returns the payload whose type is its reply word ("pong", "error", ...).
SignalingPayload pong_payload(std::uint64_t server_time);
SignalingPayload error_payload(ErrorPayload payload);
SignalingPayload hello_response_payload(HelloResponsePayload payload);
SignalingPayload relay_response_payload(RelayResponsePayload payload);
SignalingPayload lookup_key_bundle_response_payload(LookupKeyBundleResponsePayload payload);
SignalingPayload publish_key_bundle_response_payload(PublishKeyBundleResponsePayload payload);

// The id of a request as the request_id of an error reply: a copy when it is 1 to 64 bytes
// of printable ASCII without space (0x21..0x7E), else nothing.
std::optional<std::string> echoed_request_id(std::string_view id);

}  // namespace morvi::protocol
