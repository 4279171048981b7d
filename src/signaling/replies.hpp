#pragma once
// The replies of the signaling handlers, each a finished SignalingMessage (fresh UUID id and
// current time) whose envelope type and payload type are the reply word.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "protocol/server_payloads.hpp"
#include "protocol/signaling_message.hpp"
#include "protocol/ws_message.hpp"

namespace morvi::signaling {

inline constexpr std::string_view kServerVersion = "2.0.0";
inline constexpr std::array<std::string_view, 7> kServerCapabilities = {
    "websocket-relay", "tls1.3", "unified-protocol", "circuit-relay",
    "key-auth-v1",     "sealed-relay-v1", "mutual-circuits-v1"};
// Messages whose timestamp is further than this from the server clock are dropped.
inline constexpr std::uint64_t kTimestampWindowSecs = 300;

// |now - timestamp| <= 300 s.
bool timestamp_in_window(std::uint64_t now, std::uint64_t timestamp);

// min(ttl_secs, 259200) / 3600, rounded down.
std::uint32_t knock_ttl_hours(std::uint64_t ttl_secs);

protocol::SignalingMessage pong_message(std::uint64_t server_time);
protocol::SignalingMessage hello_response_message(const ByteArray<32>& challenge, std::uint64_t ttl_secs,
                                                  protocol::RelayIdentityInfo relay_identity);
protocol::SignalingMessage publish_response_message(std::string bundle_id, const ByteArray<32>& next_challenge);
// status "error" and no bundle: the relay keeps no directory of key bundles.
protocol::SignalingMessage lookup_refusal_message();
protocol::SignalingMessage relay_response_message();
// An "error" without request_id (the refusals that close the connection).
protocol::SignalingMessage error_message(protocol::ErrorCode code, std::string_view text);
// An "error" that names the request when its id is 1 to 64 printable ASCII bytes.
protocol::SignalingMessage error_reply(protocol::ErrorCode code, std::string_view text, std::string_view request_id);

// The control message that ends an accepted publish: variant 18 with 32 zero bytes, as a
// binary control frame.
protocol::WsMessage publish_done_frame();
// One stored item's payload as a SealedDelivery control frame.
protocol::WsMessage sealed_delivery_frame(ByteView payload);

}  // namespace morvi::signaling
