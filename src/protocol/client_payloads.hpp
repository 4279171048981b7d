#pragma once
// The data records of client requests, read from a payload's raw data text.
//
// Every reader takes one complete JSON text and follows the same rules: strict by shape
// (a record of the wrong kind, a missing required key or a repeated key fails the whole
// text), lenient by key (unknown keys are skipped, except inside KeyBundle), optional fields
// absent when missing or null, and each record also accepted as the array of its values in
// declaration order. Errors carry the reader's description and position; the handler
// replaces them by its own reply texts.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_error.hpp"
#include "base/result.hpp"

namespace morvi::protocol {

template <class T>
using PayloadResult = Result<T, json::JsonError>;

struct ClientInfo {
  std::string name;
  std::string version;
  std::string platform;
  bool operator==(const ClientInfo&) const = default;
};

// The data of "hello".
struct HelloPayload {
  std::vector<std::uint32_t> supported_versions;
  std::vector<std::string> capabilities;  // missing: empty; null is refused
  ClientInfo client_info;
  bool operator==(const HelloPayload&) const = default;

  static PayloadResult<HelloPayload> from_json(std::string_view text);
  // Reads the data of a payload; absent data is read as the text "null" (and so fails).
  static PayloadResult<HelloPayload> from_payload_data(const std::optional<std::string>& data);
};

// A client's published keys in text form. Unknown keys are refused.
struct KeyBundle {
  std::string identity_key;            // 64 lower-case hex characters for the handler
  std::string identity_agreement_key;  // 64 lower-case hex characters
  std::string kem_pk;                  // 1580 characters of padded standard base64
  std::string bundle_signature;        // 128 lower-case hex characters
  std::vector<std::string> one_time_pre_keys;  // must be empty for the handler
  bool operator==(const KeyBundle&) const = default;
};

// The data of "publish_key_bundle".
struct PublishKeyBundlePayload {
  KeyBundle key_bundle;
  std::string conn_signature;  // 128 lower-case hex characters for the handler
  bool operator==(const PublishKeyBundlePayload&) const = default;

  static PayloadResult<PublishKeyBundlePayload> from_json(std::string_view text);
  static PayloadResult<PublishKeyBundlePayload> from_payload_data(const std::optional<std::string>& data);
};

// The data of "lookup_key_bundle".
struct LookupKeyBundlePayload {
  std::string identity_key;
  bool operator==(const LookupKeyBundlePayload&) const = default;

  static PayloadResult<LookupKeyBundlePayload> from_json(std::string_view text);
};

struct SessionDescription {
  std::string sdp_type;
  std::string sdp;
  bool operator==(const SessionDescription&) const = default;
};

struct IceCandidate {
  std::string candidate;
  std::optional<std::string> sdp_mid;
  std::optional<std::uint32_t> sdp_m_line_index;
  bool operator==(const IceCandidate&) const = default;
};

// The data of "connection_request".
struct ConnectionRequestPayload {
  std::string target_identity;
  SessionDescription webrtc_offer;
  std::vector<IceCandidate> ice_candidates;
  bool operator==(const ConnectionRequestPayload&) const = default;

  static PayloadResult<ConnectionRequestPayload> from_json(std::string_view text);
};

// The data of "ice_candidate".
struct IceCandidatePayload {
  std::string target_identity;
  IceCandidate candidate;
  bool operator==(const IceCandidatePayload&) const = default;

  static PayloadResult<IceCandidatePayload> from_json(std::string_view text);
};

// Read from the string "websocket" or the object {"websocket": null}.
enum class Transport : std::uint8_t { Websocket };

// The data of "relay_request".
struct RelayRequestPayload {
  std::string target_identity;
  Transport preferred_transport = Transport::Websocket;
  bool operator==(const RelayRequestPayload&) const = default;

  static PayloadResult<RelayRequestPayload> from_json(std::string_view text);
};

}  // namespace morvi::protocol
