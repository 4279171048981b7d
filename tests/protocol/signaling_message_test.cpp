// The signaling envelope: reading (object and array forms, payload splitting, raw data kept
// byte for byte, refusals), writing and building.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>

#include "protocol/signaling_message.hpp"

namespace morvi::protocol {
namespace {

// On failure the expectation is recorded without stopping the test, and the reader's error is
// streamed only then, as a message that was read has none to show. The empty message returned
// instead keeps the caller from touching a missing value.
SignalingMessage read_ok(std::string_view text) {
  auto message = SignalingMessage::from_json(text);
  EXPECT_TRUE(message) << text << "\n" << message.error().to_string();
  return message ? *message : SignalingMessage{};
}

// An unexpected success is reported here and yields an empty string, which matches none of the
// error texts, so the caller's comparison fails too.
std::string read_error(std::string_view text) {
  auto message = SignalingMessage::from_json(text);
  if (message) {
    ADD_FAILURE() << "read without error: " << text;
    return {};
  }
  return message.error().to_string();
}

// Both arguments are pasted in as raw JSON, unquoted, so a caller can pass malformed text. The
// prefix before the payload is 35 characters long: the payload starts at column 36, which is the
// base for the columns expected in the payload errors below.
std::string envelope(std::string_view payload, std::string_view timestamp = "1") {
  return "{\"id\":\"m1\",\"type\":\"ping\",\"payload\":" + std::string(payload) + ",\"timestamp\":" +
         std::string(timestamp) + "}";
}

// What the envelope with payload {} reads as. An empty object has no type and data to split, so
// the payload type stays empty and the whole text "{}" becomes the data.
const SignalingMessage kPing{"m1", "ping", SignalingPayload{"", std::string("{}")}, 1};

TEST(SignalingMessageRead, PingWithEmptyObjectPayload) {
  EXPECT_EQ(read_ok(envelope("{}")), kPing);
}

TEST(SignalingMessageRead, UnknownKeysAreSkippedAndKeysMayComeInAnyOrder) {
  EXPECT_EQ(read_ok("{\"extra\":[1,2],\"timestamp\":1,\"payload\":{},\"type\":\"ping\",\"id\":\"m1\"}"), kPing);
  // The key is written with an escape for the letter i: keys are compared after decoding, not by
  // their raw text.
  EXPECT_EQ(read_ok("{\"\\u0069d\":\"m1\",\"type\":\"ping\",\"payload\":{},\"timestamp\":1}"), kPing);
}

TEST(SignalingMessageRead, ArrayFormOfExactlyFourElements) {
  EXPECT_EQ(read_ok("[\"m1\",\"ping\",{},1]"), kPing);
  // Column 16 is the closing bracket, where the fourth element is found to be missing. In the next
  // case column 19 is the fifth element itself.
  EXPECT_EQ(read_error("[\"m1\",\"ping\",{}]"),
            "invalid length 3, expected struct SignalingMessage with 4 elements at line 1 column 16");
  EXPECT_EQ(read_error("[\"m1\",\"ping\",{},1,2]"), "trailing characters at line 1 column 19");
}

TEST(SignalingMessageRead, WhiteSpaceAroundButNothingElse) {
  EXPECT_EQ(read_ok(" \n\t" + envelope("{}") + "  \r\n"), kPing);
  const std::string text = envelope("{}");
  // The space takes column size + 1, so the stray x sits at size + 2: the error points at the
  // offending character, not at the end of the value.
  EXPECT_EQ(read_error(text + " x"), "trailing characters at line 1 column " + std::to_string(text.size() + 2));
  EXPECT_EQ(read_error(""), "EOF while parsing a value at line 1 column 0");
  EXPECT_EQ(read_error("\"ping\""), "invalid type: string, expected struct SignalingMessage at line 1 column 1");
}

TEST(SignalingMessageRead, RepeatedAndMissingKeys) {
  // The repeat is refused although both values are equal. Column 15 is the colon after the second
  // key, so the second value is never reached.
  EXPECT_EQ(read_error("{\"id\":\"a\",\"id\":\"a\",\"type\":\"ping\",\"payload\":{},\"timestamp\":1}"),
            "duplicate field `id` at line 1 column 15");
  // Payload is missing here as well, but only id is named. Column 26 is the closing brace: absence
  // can be decided only once the object ends, since keys may come in any order.
  EXPECT_EQ(read_error("{\"timestamp\":1,\"type\":\"x\"}"), "missing field `id` at line 1 column 26");
  EXPECT_EQ(read_error("{\"id\":\"a\",\"type\":\"b\",\"timestamp\":1}"), "missing field `payload` at line 1 column 35");
  // A null payload counts as present, so the complaint moves on to the timestamp.
  EXPECT_EQ(read_error("{\"id\":\"a\",\"type\":\"b\",\"payload\":null}"),
            "missing field `timestamp` at line 1 column 36");
}

TEST(SignalingMessageRead, IdAndTypeMustBeStrings) {
  // Empty strings are accepted; only the JSON type of id and type is checked, not their content.
  EXPECT_EQ(read_ok("{\"id\":\"\",\"type\":\"\",\"payload\":{},\"timestamp\":0}").id, "");
  EXPECT_EQ(read_error("{\"id\":1,\"type\":\"b\",\"payload\":{},\"timestamp\":1}"),
            "invalid type: integer `1`, expected a string at line 1 column 7");
  EXPECT_EQ(read_error("{\"id\":\"a\",\"type\":null,\"payload\":{},\"timestamp\":1}"),
            "invalid type: null, expected a string at line 1 column 18");
}

TEST(SignalingMessageRead, TimestampIsAnUnsigned64BitInteger) {
  // The largest 64-bit value must come through exactly, which a detour through a double would not
  // allow. One more, 18446744073709551616, is among the refused values below, as are 1.0 and 1e3,
  // which are whole numbers but not written as integers.
  EXPECT_EQ(read_ok(envelope("{}", "18446744073709551615")).timestamp, 18446744073709551615u);
  EXPECT_EQ(read_ok(envelope("{}", "0")).timestamp, 0u);
  for (const char* bad : {"1.0", "1e3", "-1", "\"1\"", "18446744073709551616", "null", "true"}) {
    EXPECT_FALSE(SignalingMessage::from_json(envelope("{}", bad))) << bad;
  }
}

// One payload text and what it must read as. An empty payload_type marks a payload that was not
// split, whose data is then the whole payload text.
struct PayloadCase {
  const char* payload;
  const char* payload_type;
  const char* data;
};

// An object is split when it has exactly one string type and exactly one data, whatever other keys
// it holds; an array when it has exactly two elements and the first is a string. Anything else is
// no error but is kept whole. In the second case the type is decoded to hello while the data stays
// 5e-1, without the white space around it.
TEST(SignalingMessageRead, PayloadIsSplitOnlyWhenItHoldsAStringTypeAndData) {
  const PayloadCase cases[] = {
      // The data keeps its exact text, inner white space and escapes included.
      {"{\"type\":\"hello\",\"data\":{ \"a\" :\t[1 , \"\\u00e9\\/\"] }}", "hello", "{ \"a\" :\t[1 , \"\\u00e9\\/\"] }"},
      {"{ \"data\" : 5e-1 , \"x\" : [] , \"type\" : \"h\\u0065llo\" }", "hello", "5e-1"},
      {"{\"type\":\"hello\",\"data\":null}", "hello", "null"},
      {"{\"type\":null,\"data\":{}}", "", "{\"type\":null,\"data\":{}}"},
      {"{\"type\":\"hello\"}", "", "{\"type\":\"hello\"}"},
      {"{\"type\":5,\"data\":{}}", "", "{\"type\":5,\"data\":{}}"},
      {"{\"type\":\"a\",\"type\":\"b\",\"data\":1}", "", "{\"type\":\"a\",\"type\":\"b\",\"data\":1}"},
      {"{\"type\":\"a\",\"data\":1,\"data\":2}", "", "{\"type\":\"a\",\"data\":1,\"data\":2}"},
      {"[\"hello\",{\"a\":1}]", "hello", "{\"a\":1}"},
      {"[\"hello\"]", "", "[\"hello\"]"},
      {"[\"hello\",{},3]", "", "[\"hello\",{},3]"},
      {"[]", "", "[]"},
      {"null", "", "null"},
      {"\"text\"", "", "\"text\""},
      {"42", "", "42"},
      {"{}", "", "{}"},
  };
  for (const auto& c : cases) {
    const SignalingMessage message = read_ok(envelope(c.payload));
    EXPECT_EQ(message.payload.payload_type, c.payload_type) << c.payload;
    // Data is present even for a payload of null, where it holds the text "null". Stopping here
    // keeps the next line from reading an empty optional.
    ASSERT_TRUE(message.payload.data) << c.payload;
    EXPECT_EQ(*message.payload.data, c.data) << c.payload;
  }
}

// The payload starts at column 36, which puts the escape at columns 45 to 50; the error is
// reported at its last hex digit.
TEST(SignalingMessageRead, PayloadTypeThatCannotBeDecodedFailsTheMessage) {
  // {"id":"m1","type":"ping","payload":{"type":"\ud800","data":1},"timestamp":1}
  EXPECT_EQ(read_error(envelope("{\"type\":\"\\ud800\",\"data\":1}")),
            "lone leading surrogate in hex escape at line 1 column 50");
  // Without a data key the type is not decoded, and the scanner accepts the escape.
  EXPECT_EQ(*read_ok(envelope("{\"type\":\"\\ud800\"}")).payload.data, "{\"type\":\"\\ud800\"}");
}

TEST(SignalingMessageRead, MalformedPayloadFailsTheMessage) {
  // Column 48 is the brace after the comma. A payload that is not valid JSON is refused, unlike
  // one that merely has an unexpected shape.
  EXPECT_EQ(read_error(envelope("{\"type\":\"a\",}")), "trailing comma at line 1 column 48");
  // The unclosed array takes in the following comma and "timestamp" as a further element, then
  // meets a colon where only a comma or bracket may stand.
  EXPECT_FALSE(SignalingMessage::from_json(envelope("[1,2")));
}

TEST(SignalingMessageRead, DeeplyNestedUnknownValueIsSkipped) {
  // A reader that called itself once per level would run out of stack at a million levels, so
  // skipping must not use call depth for nesting.
  for (std::size_t depth : {5000u, 1000000u}) {
    const std::string text = "{\"deep\":" + std::string(depth, '[') + std::string(depth, ']') +
                             ",\"id\":\"m1\",\"type\":\"ping\",\"payload\":{},\"timestamp\":1}";
    EXPECT_EQ(read_ok(text), kPing) << depth;
  }
}

TEST(SignalingMessageRead, DeeplyNestedPayloadIsKeptWhole) {
  // The outermost array has a single element, so it is not split and its text must come back
  // unchanged.
  constexpr std::size_t kDepth = 100000;
  const std::string payload = std::string(kDepth, '[') + std::string(kDepth, ']');
  EXPECT_EQ(*read_ok(envelope(payload)).payload.data, payload);
}

TEST(SignalingMessageRead, BytesAreReadLikeTextAndMustBeUtf8) {
  const std::string text = envelope("{\"type\":\"h\xc3\xa9\",\"data\":[\"\xe2\x82\xac\"]}");
  auto from_bytes = SignalingMessage::from_json_bytes(as_bytes(text));
  ASSERT_TRUE(from_bytes);
  EXPECT_EQ(*from_bytes, read_ok(text));
  EXPECT_EQ(from_bytes->payload.payload_type, "h\xc3\xa9");

  // The bad byte is the first one inside the id string, at column 8 after the seven characters
  // that open the object.
  const std::string bad_id = "{\"id\":\"\xff\",\"type\":\"ping\",\"payload\":{},\"timestamp\":1}";
  auto refused = SignalingMessage::from_json_bytes(as_bytes(bad_id));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "invalid UTF-8 in string at line 1 column 8");
  // C0 80 is an overlong form of the zero character, and ED A0 80 on the next line encodes a
  // surrogate. Both have the bit pattern of UTF-8 sequences yet are not valid UTF-8, in the data
  // as in the type.
  EXPECT_FALSE(SignalingMessage::from_json_bytes(as_bytes(envelope("[\"\xc0\x80\"]"))));
  EXPECT_FALSE(SignalingMessage::from_json_bytes(as_bytes(envelope("{\"type\":\"\xed\xa0\x80\",\"data\":1}"))));
  EXPECT_FALSE(SignalingMessage::from_json_bytes(ByteView{}));
}

TEST(SignalingMessageWrite, CompactKeysInFixedOrder) {
  // Absent data leaves its key out altogether, while an empty payload type, as in the second
  // message, is still written as an empty string.
  const SignalingMessage without_data{"6f1c-id", "pong", SignalingPayload{"pong", std::nullopt}, 1700000000};
  EXPECT_EQ(without_data.to_json(),
            "{\"id\":\"6f1c-id\",\"type\":\"pong\",\"payload\":{\"type\":\"pong\"},\"timestamp\":1700000000}");
  // Id and type are escaped, but the data is already JSON and is pasted in as it stands, tab and
  // spaces included.
  const SignalingMessage with_data{"i\"d", "t\n", SignalingPayload{"", std::string("{ \"a\" :\t1 }")}, 0};
  EXPECT_EQ(with_data.to_json(),
            "{\"id\":\"i\\\"d\",\"type\":\"t\\n\",\"payload\":{\"type\":\"\",\"data\":{ \"a\" :\t1 }},\"timestamp\":0}");
}

TEST(SignalingMessageWrite, WrittenTextReadsBackEqual) {
  // Data must be present for this to hold. A payload written as only {"type":"pong"} would be read
  // back unsplit, with an empty type and that whole text as its data.
  const SignalingMessage message{"x\x01y", "hello", SignalingPayload{"hello", std::string("[1,{\"b\":null}]")},
                                 18446744073709551615u};
  EXPECT_EQ(read_ok(message.to_json()), message);
}

TEST(SignalingMessageCreate, FreshUuidAndCurrentTime) {
  // The two clock readings bracket the call. Both are cut to whole seconds like the timestamp, so
  // a second that turns over in between does no harm.
  const auto before = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  const SignalingMessage message = SignalingMessage::create("pong", SignalingPayload{"pong", std::string("{}")});
  const auto after = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  // The whole id must match: lower-case hex, version digit 4, and a variant digit from 8 to b.
  EXPECT_TRUE(std::regex_match(message.id,
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  // The version digit follows two groups and two hyphens: 8 + 1 + 4 + 1 gives index 14.
  EXPECT_EQ(message.id[14], '4');
  EXPECT_GE(message.timestamp, before);
  EXPECT_LE(message.timestamp, after);
  EXPECT_EQ(message.type, "pong");
  EXPECT_EQ(message.payload, (SignalingPayload{"pong", std::string("{}")}));
  EXPECT_NE(SignalingMessage::create("pong", {}).id, message.id);
}

}  // namespace
}  // namespace morvi::protocol
