/*
 * Builds the server's outgoing messages as plain values: nothing here sends or touches shared
 * state, so the caller decides when and to whom a reply goes. The JSON replies fill a typed
 * payload, convert it to payload data and wrap it under a fixed type word. The two frame builders
 * go one step further and return an encoded WsMessage that can be queued as it is.
 */
#include "signaling/replies.hpp"

#include "base/hex.hpp"
#include "protocol/unified_frame.hpp"

namespace morvi::signaling {

bool timestamp_in_window(std::uint64_t now, std::uint64_t timestamp) {
  // Both values are unsigned, so the smaller is taken from the larger; a plain now - timestamp
  // would wrap to a huge number when the client's clock runs ahead. With now = 1000, the
  // timestamps 700 and 1300 both give 300 and pass, while 1301 gives 301 and fails.
  const std::uint64_t distance = now > timestamp ? now - timestamp : timestamp - now;
  return distance <= kTimestampWindowSecs;
}

std::uint32_t knock_ttl_hours(std::uint64_t ttl_secs) {
  constexpr std::uint64_t kMaxKnockTtl = 259'200;
  // The cap is applied before the narrowing cast, so a very large TTL cannot be cut down to a
  // wrong number: the result is at most 72. 7199 seconds gives 1, and less than an hour gives 0.
  return static_cast<std::uint32_t>((ttl_secs < kMaxKnockTtl ? ttl_secs : kMaxKnockTtl) / 3600);
}

protocol::SignalingMessage pong_message(std::uint64_t server_time) {
  return protocol::SignalingMessage::create("pong", protocol::pong_payload(server_time));
}

protocol::SignalingMessage hello_response_message(const ByteArray<32>& challenge, std::uint64_t ttl_secs,
                                                  protocol::RelayIdentityInfo relay_identity) {
  protocol::HelloResponsePayload payload;
  payload.selected_version = 3;
  payload.server_info.version = std::string(kServerVersion);
  payload.server_info.capabilities.assign(kServerCapabilities.begin(), kServerCapabilities.end());
  // The client gets the challenge as hex text. The caller must keep the same 32 bytes in the
  // connection's record, since the publish that follows is verified against that copy.
  payload.auth_challenge = to_hex(challenge);
  payload.knock_ttl_hours = knock_ttl_hours(ttl_secs);
  payload.relay_identity = std::move(relay_identity);
  return protocol::SignalingMessage::create("hello_response", protocol::hello_response_payload(std::move(payload)));
}

protocol::SignalingMessage publish_response_message(std::string bundle_id, const ByteArray<32>& next_challenge) {
  protocol::PublishKeyBundleResponsePayload payload;
  payload.status = protocol::ResponseStatus::Ok;
  payload.bundle_id = std::move(bundle_id);
  payload.next_challenge = to_hex(next_challenge);
  return protocol::SignalingMessage::create("publish_key_bundle_response",
                                            protocol::publish_key_bundle_response_payload(std::move(payload)));
}

protocol::SignalingMessage lookup_refusal_message() {
  return protocol::SignalingMessage::create(
      "lookup_key_bundle_response",
      protocol::lookup_key_bundle_response_payload({protocol::ResponseStatus::Error, std::nullopt}));
}

protocol::SignalingMessage relay_response_message() {
  protocol::RelayResponsePayload payload;
  payload.status = protocol::ResponseStatus::Ok;
  payload.circuit_id = "websocket";
  payload.relay_endpoint = "wss://same-host/relay";
  return protocol::SignalingMessage::create("relay_response", protocol::relay_response_payload(std::move(payload)));
}

protocol::SignalingMessage error_message(protocol::ErrorCode code, std::string_view text) {
  return protocol::SignalingMessage::create("error",
                                            protocol::error_payload({code, std::string(text), std::nullopt}));
}

protocol::SignalingMessage error_reply(protocol::ErrorCode code, std::string_view text, std::string_view request_id) {
  return protocol::SignalingMessage::create(
      "error", protocol::error_payload({code, std::string(text), protocol::echoed_request_id(request_id)}));
}

protocol::WsMessage publish_done_frame() {
  return protocol::UnifiedFrame{protocol::ControlMessage{protocol::control::Message18{Bytes(32, 0)}}}.encode();
}

protocol::WsMessage sealed_delivery_frame(ByteView payload) {
  return protocol::UnifiedFrame{
      protocol::ControlMessage{protocol::control::SealedDelivery{Bytes(payload.begin(), payload.end())}}}
      .encode();
}

}  // namespace morvi::signaling
