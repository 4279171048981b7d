// The frame layer: type bytes, error kinds with their fixed texts and log lines, the
// trailing-byte rules, and round trips of every binary kind.
#include "protocol/unified_frame.hpp"

#include <gtest/gtest.h>

#include "base/log.hpp"

namespace morvi::protocol {
namespace {

using Kind = FrameDecodeError::Kind;
using log::Level;

WsMessage binary(std::initializer_list<std::uint8_t> bytes) { return WsMessage::binary(Bytes(bytes)); }

// The least significant byte comes first, whatever the byte order of the machine: 1700000000 is
// 0x6553F100 and gives 00 F1 53 65 followed by four zero bytes.
Bytes le64(std::uint64_t v) {
  Bytes out;
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  return out;
}

// The name only labels a failing case; the kind and the text are checked separately, so a right
// kind with a wrong text is still caught.
struct DecodeFailureCase {
  const char* name;
  WsMessage message;
  Kind kind;
  const char* text;
};

// Every failure ends as one error whose text is the fixed text of its kind.
TEST(UnifiedFrame, DecodeFailuresCarryTheirFixedText) {
  // A lone type byte is not an empty frame: the type is recognised first, and the empty body then
  // fails with the error of that type. For an unknown type the body does not matter, so 0x05 with
  // three more bytes ends like 0x00 alone.
  const DecodeFailureCase cases[] = {
      {"empty binary", binary({}), Kind::EmptyFrame, "empty frame"},
      {"lone 0x01", binary({0x01}), Kind::InvalidJson, "invalid json"},
      {"lone 0x02", binary({0x02}), Kind::InvalidRelayPacket, "invalid relay packet"},
      {"lone 0x03", binary({0x03}), Kind::InvalidControlMessage, "invalid control message"},
      {"lone 0x04", binary({0x04}), Kind::InvalidKeepalive, "invalid keepalive message"},
      {"type 0x05", binary({0x05, 1, 2, 3}), Kind::UnknownFrameType, "unknown frame type"},
      {"type 0x00", binary({0x00}), Kind::UnknownFrameType, "unknown frame type"},
      {"type 0xff", binary({0xff, 0}), Kind::UnknownFrameType, "unknown frame type"},
      {"ping", WsMessage{WsMessageKind::Ping, {}}, Kind::UnsupportedMessageType, "unsupported message type"},
      {"pong", WsMessage{WsMessageKind::Pong, {}}, Kind::UnsupportedMessageType, "unsupported message type"},
      {"close", WsMessage{WsMessageKind::Close, {}}, Kind::UnsupportedMessageType, "unsupported message type"},
      {"text not json", WsMessage::text("{"), Kind::InvalidJson, "invalid json"},
  };
  for (const auto& c : cases) {
    auto result = UnifiedFrame::decode(c.message);
    // Stops the test if a frame decodes after all, since the lines below read the error, which a
    // decoded frame does not have.
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().kind(), c.kind) << c.name;
    EXPECT_EQ(result.error().text(), c.text) << c.name;
  }
}

TEST(UnifiedFrame, UnknownTypeBytesAreCarriedAndLoggedExceptTheReservedOne) {
  // The capture has to exist before the first decode, or the lines logged there would be missed.
  log::CaptureForTest capture;
  auto five = UnifiedFrame::decode(binary({0x05, 0xaa}));
  ASSERT_FALSE(five);
  // The error kind is the same for all unknown types; the byte carried in the error tells them
  // apart.
  EXPECT_EQ(five.error().type_byte(), 5);
  auto six = UnifiedFrame::decode(binary({0x06}));
  ASSERT_FALSE(six);
  EXPECT_EQ(six.error().type_byte(), 6);
  // Decoded only for the debug line it leaves, checked below.
  auto zero = UnifiedFrame::decode(binary({0x00}));
  EXPECT_TRUE(capture.contains(Level::Debug, "UnifiedFrame::decode: Unknown frame type: 0x06"));
  EXPECT_TRUE(capture.contains(Level::Debug, "UnifiedFrame::decode: Unknown frame type: 0x00"));
  // 0x05 is refused like the others but gets no debug line of its own; the trace line still shows
  // that it arrived.
  EXPECT_FALSE(capture.contains(Level::Debug, "UnifiedFrame::decode: Unknown frame type: 0x05"));
  EXPECT_TRUE(capture.contains(Level::Trace, "UnifiedFrame::decode: frame_type=0x05"));
}

TEST(UnifiedFrame, EmptyBinaryIsLoggedAtDebug) {
  log::CaptureForTest capture;
  (void)UnifiedFrame::decode(binary({}));
  EXPECT_TRUE(capture.contains(Level::Debug, "UnifiedFrame::decode: Empty binary frame received"));
}

// Keepalive bodies: 12 bytes make a Ping, 20 a Pong; anything shorter is "unexpected end of
// file"; extra bytes are ignored.
TEST(UnifiedFrame, KeepaliveBodiesAndTheirDetails) {
  // The type byte, then the variant index 0 as a 32-bit little-endian number. With the eight bytes
  // of time that makes a frame of 13 bytes, 12 of them body.
  Bytes ping = {0x04, 0, 0, 0, 0};
  Bytes time = le64(1700000000);
  ping.insert(ping.end(), time.begin(), time.end());
  auto decoded = UnifiedFrame::decode(WsMessage::binary(ping));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(std::get<keepalive::Ping>(std::get<KeepaliveMessage>(decoded->body)).time, 1700000000u);

  // One byte short: the time field has seven of its eight bytes.
  Bytes short_ping(ping.begin(), ping.end() - 1);
  auto refused = UnifiedFrame::decode(WsMessage::binary(short_ping));
  ASSERT_FALSE(refused);
  // The detail gives the underlying cause, while the text of the same error stays the fixed one
  // for its kind.
  EXPECT_EQ(refused.error().detail(), "io error: unexpected end of file");

  Bytes long_ping = ping;
  long_ping.push_back(0x99);
  EXPECT_TRUE(UnifiedFrame::decode(WsMessage::binary(long_ping)));

  // Index 1 selects the Pong, whose body is 4 + 8 + 8 = 20 bytes: index, echo, time. Taking one
  // byte off the end cuts into the time and must fail.
  Bytes pong = {0x04, 1, 0, 0, 0};
  Bytes echo = le64(7);
  pong.insert(pong.end(), echo.begin(), echo.end());
  pong.insert(pong.end(), time.begin(), time.end());
  ASSERT_TRUE(UnifiedFrame::decode(WsMessage::binary(pong)));
  pong.pop_back();
  EXPECT_FALSE(UnifiedFrame::decode(WsMessage::binary(pong)));

  // The body ends right after the index, yet the error is about the index and not the end of the
  // data: the variant is checked before any of its fields is read.
  auto bad_index = UnifiedFrame::decode(binary({0x04, 2, 0, 0, 0}));
  ASSERT_FALSE(bad_index);
  EXPECT_EQ(bad_index.error().detail(), "invalid value: integer `2`, expected variant index 0 <= i < 2");
}

// The same JSON as Text and as a 0x01 Binary body is the same frame; white space may follow
// the value, anything else may not.
TEST(UnifiedFrame, SignalingOverTextAndBinaryAgree) {
  // The space inside [1, 2] is there on purpose: it shows below that the payload's data keeps its
  // own text and is not written anew.
  const std::string json =
      R"({"id":"a","type":"ping","payload":{"type":"ping","data":{"x":[1, 2]}},"timestamp":5})";
  auto text = UnifiedFrame::decode(WsMessage::text(json));
  ASSERT_TRUE(text) << text.error().detail();
  // The Binary form is the type byte followed by the same JSON bytes, with no length or
  // terminator.
  Bytes body = {0x01};
  body.insert(body.end(), json.begin(), json.end());
  auto bin = UnifiedFrame::decode(WsMessage::binary(body));
  ASSERT_TRUE(bin) << bin.error().detail();
  // The decoded frame does not remember which kind of message carried it, so the two compare
  // equal.
  EXPECT_EQ(*text, *bin);
  const auto& message = std::get<SignalingMessage>(text->body);
  EXPECT_EQ(message.type, "ping");
  ASSERT_TRUE(message.payload.data);
  EXPECT_EQ(*message.payload.data, R"({"x":[1, 2]})");
  EXPECT_EQ(message.timestamp, 5u);

  EXPECT_TRUE(UnifiedFrame::decode(WsMessage::text(json + "  \n")));
  auto trailing = UnifiedFrame::decode(WsMessage::text(json + "x"));
  ASSERT_FALSE(trailing);
  EXPECT_EQ(trailing.error().kind(), Kind::InvalidJson);
}

// Encoding a signaling frame writes compact JSON with the fixed key order; the payload's
// data text is copied byte for byte and left out when absent.
TEST(UnifiedFrame, SignalingEncodesAsCompactText) {
  // Filled in by hand rather than through create, whose id and time change from call to call, so
  // that the whole output can be compared.
  SignalingMessage message;
  message.id = "11111111-2222-4333-8444-555555555555";
  message.type = "pong";
  message.payload.payload_type = "pong";
  message.timestamp = 42;
  WsMessage encoded = UnifiedFrame{message}.encode();
  // Signaling leaves as a Text message, although decoding also takes it as Binary with a leading
  // 0x01.
  EXPECT_EQ(encoded.kind, WsMessageKind::Text);
  EXPECT_EQ(encoded.text_view(),
            R"({"id":"11111111-2222-4333-8444-555555555555","type":"pong","payload":{"type":"pong"},"timestamp":42})");
  // The odd spacing around the colon must survive, while the rest of the output stays compact.
  message.payload.data = R"({"a" : 1})";
  EXPECT_EQ(UnifiedFrame{message}.encode().text_view(),
            R"({"id":"11111111-2222-4333-8444-555555555555","type":"pong","payload":{"type":"pong","data":{"a" : 1}},"timestamp":42})");
}

// Binary kinds survive encode then decode; relay flags outside 0x8F are cleared.
TEST(UnifiedFrame, BinaryKindsRoundTrip) {
  RelayPacket packet;
  // The id and the tag get different fill bytes, so a field read back from the wrong place would
  // not compare equal.
  packet.circuit_id.fill(0x11);
  packet.kind = 3;
  packet.flags = 0xFF;
  packet.auth_tag.fill(0x22);
  packet.payload = Bytes(1024, 0x5a);
  WsMessage wire = UnifiedFrame{packet}.encode();
  // One type byte, 42 bytes of packet header and the payload, which has no padding after it.
  ASSERT_EQ(wire.data.size(), 1u + 42u + 1024u);
  EXPECT_EQ(wire.data[0], 0x02);
  auto back = UnifiedFrame::decode(wire);
  ASSERT_TRUE(back);
  // The packet went in with 0xFF and 0xFF & 0x8F is 0x8F: bits 4 to 6 are lost on the way. The
  // expected packet is adjusted before the comparison, which covers the other fields unchanged.
  packet.flags = 0x8F;
  EXPECT_EQ(std::get<RelayPacket>(back->body), packet);

  KeepaliveMessage pong = keepalive::Pong{9, 10};
  WsMessage pong_wire = UnifiedFrame{pong}.encode();
  // 1 type byte + 4 of index + 8 of echo + 8 of time. The Ping below has no echo, which leaves 13.
  EXPECT_EQ(pong_wire.data.size(), 21u);
  auto pong_back = UnifiedFrame::decode(pong_wire);
  ASSERT_TRUE(pong_back);
  EXPECT_EQ(std::get<KeepaliveMessage>(pong_back->body), pong);

  KeepaliveMessage ping = keepalive::Ping{77};
  EXPECT_EQ(UnifiedFrame{ping}.encode().data.size(), 13u);
}

}  // namespace
}  // namespace morvi::protocol
