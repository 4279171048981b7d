#pragma once
// The message type words of the JSON signaling envelope. The server writes the same word as
// the envelope's type and as the payload's own type of every message it sends.

#include <string_view>

namespace morvi::protocol::message_type {

// From clients.
inline constexpr std::string_view kHello = "hello";
inline constexpr std::string_view kPing = "ping";
inline constexpr std::string_view kPublishKeyBundle = "publish_key_bundle";
inline constexpr std::string_view kLookupKeyBundle = "lookup_key_bundle";
inline constexpr std::string_view kConnectionRequest = "connection_request";
inline constexpr std::string_view kIceCandidate = "ice_candidate";
inline constexpr std::string_view kRelayRequest = "relay_request";
inline constexpr std::string_view kDebugLog = "debug_log";
inline constexpr std::string_view kEncryptedMessage = "encrypted_message";  // refused

// From the server.
inline constexpr std::string_view kHelloResponse = "hello_response";
inline constexpr std::string_view kPong = "pong";
inline constexpr std::string_view kPublishKeyBundleResponse = "publish_key_bundle_response";
inline constexpr std::string_view kLookupKeyBundleResponse = "lookup_key_bundle_response";
inline constexpr std::string_view kRelayResponse = "relay_response";
inline constexpr std::string_view kError = "error";

}  // namespace morvi::protocol::message_type
