/*
 * Pins the exact wire form of the signaling replies, so a changed key order, spelling or byte
 * layout fails here. JSON replies are built by the library, cut down to their payload by one
 * helper and compared as whole strings; binary control frames are compared byte for byte. Two pure
 * helpers, the timestamp check and the conversion of seconds to hours, are tested at their limits.
 */
#include "signaling/replies.hpp"

#include <gtest/gtest.h>

#include <string>

namespace morvi::signaling {
namespace {

// The payload part of a reply's JSON text, from "payload" up to the timestamp.
std::string payload_json(const protocol::SignalingMessage& m) {
  const std::string text = m.to_json();
  const auto start = text.find("\"payload\":");
  // Searching from the end finds the message's own timestamp even if the payload holds a key of
  // that name. The 10 below is the length of "payload": with its quotes and colon.
  const auto end = text.rfind(",\"timestamp\":");
  return text.substr(start + 10, end - start - 10);
}

TEST(Replies, TimestampWindowAndKnockHours) {
  // The window is inclusive and symmetric: a difference of 300 passes either way, 301 fails.
  EXPECT_TRUE(timestamp_in_window(1000, 700));
  EXPECT_TRUE(timestamp_in_window(1000, 1300));
  EXPECT_FALSE(timestamp_in_window(1000, 699));
  EXPECT_FALSE(timestamp_in_window(1000, 1301));
  EXPECT_TRUE(timestamp_in_window(0, 300));
  // Unsigned wraparound must not let this pass: UINT64_MAX + 300 wraps to 299, which would put 0
  // inside the window.
  EXPECT_FALSE(timestamp_in_window(UINT64_MAX, 0));
  // Seconds are divided by 3600, rounded down and capped at 72: 604800 would be 168 hours, and
  // 7199 gives 1.
  EXPECT_EQ(knock_ttl_hours(259'200), 72u);
  EXPECT_EQ(knock_ttl_hours(604'800), 72u);
  EXPECT_EQ(knock_ttl_hours(7199), 1u);
  EXPECT_EQ(knock_ttl_hours(3599), 0u);
}

TEST(Replies, FixedAnswersAsJson) {
  EXPECT_EQ(payload_json(lookup_refusal_message()),
            R"({"type":"lookup_key_bundle_response","data":{"status":"error"}})");
  EXPECT_EQ(payload_json(relay_response_message()),
            R"({"type":"relay_response","data":{"status":"ok","circuit_id":"websocket","relay_endpoint":"wss://same-host/relay"}})");
  EXPECT_EQ(payload_json(pong_message(1700000000)), R"({"type":"pong","data":{"server_time":1700000000}})");
  EXPECT_EQ(relay_response_message().type, "relay_response");
}

TEST(Replies, ErrorsWithAndWithoutRequestId) {
  EXPECT_EQ(payload_json(error_message(protocol::ErrorCode::RateLimited, "too many hello or publish messages")),
            R"({"type":"error","data":{"code":"RateLimited","message":"too many hello or publish messages"}})");
  EXPECT_EQ(payload_json(error_reply(protocol::ErrorCode::TargetOffline, "Target is offline", "req-1")),
            R"({"type":"error","data":{"code":"TargetOffline","message":"Target is offline","request_id":"req-1"}})");
  // An unacceptable request id, here one with a space and below one of 65 characters, is left out
  // while the error itself is still built.
  EXPECT_EQ(payload_json(error_reply(protocol::ErrorCode::InvalidMessage, "x", "has space")),
            R"({"type":"error","data":{"code":"InvalidMessage","message":"x"}})");
  EXPECT_EQ(payload_json(error_reply(protocol::ErrorCode::InvalidMessage, "x", std::string(65, 'a'))),
            R"({"type":"error","data":{"code":"InvalidMessage","message":"x"}})");
}

TEST(Replies, HelloResponseLayout) {
  ByteArray<32> challenge{};
  // The challenge is written as lowercase hex: "ab", then 62 zeros for the other 31 bytes.
  challenge[0] = 0xAB;
  protocol::RelayIdentityInfo info{std::string(64, '1'), 2, std::string(128, 'f'), {}};
  const std::string json = payload_json(hello_response_message(challenge, 3600, info));
  EXPECT_EQ(json,
            R"({"type":"hello_response","data":{"selected_version":3,"server_info":{"version":"2.0.0","capabilities":)"
            R"(["websocket-relay","tls1.3","unified-protocol","circuit-relay","key-auth-v1","sealed-relay-v1","mutual-circuits-v1"]},)"
            R"("auth_challenge":"ab)" + std::string(62, '0') + R"(","knock_ttl_hours":1,"relay_identity":{"key":")" +
                std::string(64, '1') + R"(","version":2,"signature":")" + std::string(128, 'f') + R"(","chain":[]}}})");
}

TEST(Replies, ControlFrames) {
  const auto done = publish_done_frame();
  EXPECT_EQ(done.kind, protocol::WsMessageKind::Binary);
  // 0x03, u32 LE variant 18, u64 LE length 32, 32 zero bytes.
  Bytes expected = {0x03, 18, 0, 0, 0, 32, 0, 0, 0, 0, 0, 0, 0};
  // 13 header bytes plus the 32 zeros make 45.
  expected.resize(expected.size() + 32, 0);
  EXPECT_EQ(done.data, expected);
  const auto sealed = sealed_delivery_frame(Bytes{7, 8});
  EXPECT_EQ(sealed.data, (Bytes{0x03, 14, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 7, 8}));
}

}  // namespace
}  // namespace morvi::signaling
