// Server payloads: the exact data text of every reply, written by hand from the key tables.
#include <gtest/gtest.h>

#include "base/panic.hpp"
#include "protocol/server_payloads.hpp"

namespace morvi::protocol {
namespace {

// The data is compared as text and not as parsed JSON, so key order and the absence of spaces
// count too. The ASSERT leaves only this helper, which protects the dereference; the calling test
// carries on.
void expect_payload(const SignalingPayload& payload, std::string_view type, std::string_view data) {
  EXPECT_EQ(payload.payload_type, type);
  ASSERT_TRUE(payload.data);
  EXPECT_EQ(*payload.data, data);
}

TEST(ServerPayloads, Pong) {
  expect_payload(pong_payload(0), "pong", "{\"server_time\":0}");
  // The largest 64-bit value must come out digit for digit. A detour through a double would round
  // it, since a double is exact only up to 2^53.
  expect_payload(pong_payload(18446744073709551615u), "pong", "{\"server_time\":18446744073709551615}");
}

// Without a request id the key is left out entirely; it is not written as null.
TEST(ServerPayloads, ErrorWithAndWithoutRequestId) {
  expect_payload(error_payload({ErrorCode::TargetOffline, "Target is offline", std::nullopt}), "error",
                 "{\"code\":\"TargetOffline\",\"message\":\"Target is offline\"}");
  expect_payload(error_payload({ErrorCode::InvalidMessage, "malformed relay_request payload", std::string("r-1")}),
                 "error",
                 "{\"code\":\"InvalidMessage\",\"message\":\"malformed relay_request payload\",\"request_id\":\"r-1\"}");
  expect_payload(error_payload({ErrorCode::AuthenticationFailed, "quote \" line\n ctl\x01", std::nullopt}), "error",
                 "{\"code\":\"AuthenticationFailed\",\"message\":\"quote \\\" line\\n ctl\\u0001\"}");
}

// These names are sent to clients as the code field of an error, so renaming an enumerator must
// not change its text.
TEST(ServerPayloads, ErrorCodeNames) {
  const std::pair<ErrorCode, const char*> names[] = {
      {ErrorCode::InvalidMessage, "InvalidMessage"},   {ErrorCode::RateLimited, "RateLimited"},
      {ErrorCode::TargetOffline, "TargetOffline"},     {ErrorCode::TargetNotFound, "TargetNotFound"},
      {ErrorCode::KeyBundleExpired, "KeyBundleExpired"}, {ErrorCode::RelayUnavailable, "RelayUnavailable"},
      {ErrorCode::AuthenticationFailed, "AuthenticationFailed"}, {ErrorCode::VersionMismatch, "VersionMismatch"},
      {ErrorCode::InternalError, "InternalError"},
  };
  for (const auto& [code, name] : names) EXPECT_EQ(error_code_name(code), name);
}

const std::vector<std::string> kCapabilities = {"websocket-relay", "tls1.3",          "unified-protocol",
                                                "circuit-relay",   "key-auth-v1",     "sealed-relay-v1",
                                                "mutual-circuits-v1"};

// Three absent optionals leave no keys behind. A TTL of 0 is still a value and must be written, so
// the writer has to test for presence and not for a nonzero number.
TEST(ServerPayloads, HelloResponseMinimalAndWithZeroTtl) {
  HelloResponsePayload hello{3, ServerInfo{"2.0.0", {}}, std::nullopt, std::nullopt, std::nullopt};
  expect_payload(hello_response_payload(hello), "hello_response",
                 "{\"selected_version\":3,\"server_info\":{\"version\":\"2.0.0\",\"capabilities\":[]}}");
  hello.knock_ttl_hours = 0;
  expect_payload(hello_response_payload(hello), "hello_response",
                 "{\"selected_version\":3,\"server_info\":{\"version\":\"2.0.0\",\"capabilities\":[]},"
                 "\"knock_ttl_hours\":0}");
}

TEST(ServerPayloads, HelloResponseComplete) {
  const std::string k1(64, '1'), k2(64, '2'), k3(64, '3'), k4(64, '4');
  const std::string s(128, 'e');
  // The links form a chain: k1 to k2, k2 to k3, k3 to k4, where each new key is the next link's
  // previous key and the last one is the identity's own key. The distinct digits expose swapped
  // keys or reordered links.
  RelayIdentityInfo identity{k4, 3, s, {{k1, k2, 1, s}, {k2, k3, 2, s}, {k3, k4, 3, s}}};
  HelloResponsePayload hello{3, ServerInfo{"2.0.0", kCapabilities}, std::string(64, 'a'), 72u, identity};
  const std::string link1 = "{\"prev_key\":\"" + k1 + "\",\"new_key\":\"" + k2 + "\",\"version\":1,\"signature\":\"" + s + "\"}";
  const std::string link2 = "{\"prev_key\":\"" + k2 + "\",\"new_key\":\"" + k3 + "\",\"version\":2,\"signature\":\"" + s + "\"}";
  const std::string link3 = "{\"prev_key\":\"" + k3 + "\",\"new_key\":\"" + k4 + "\",\"version\":3,\"signature\":\"" + s + "\"}";
  expect_payload(hello_response_payload(hello), "hello_response",
                 "{\"selected_version\":3,\"server_info\":{\"version\":\"2.0.0\",\"capabilities\":["
                 "\"websocket-relay\",\"tls1.3\",\"unified-protocol\",\"circuit-relay\",\"key-auth-v1\","
                 "\"sealed-relay-v1\",\"mutual-circuits-v1\"]},\"auth_challenge\":\"" +
                     std::string(64, 'a') + "\",\"knock_ttl_hours\":72,\"relay_identity\":{\"key\":\"" + k4 +
                     "\",\"version\":3,\"signature\":\"" + s + "\",\"chain\":[" + link1 + "," + link2 + "," + link3 +
                     "]}}");
  // The same object is used again, so the optionals that should vanish are reset first. An empty
  // chain is a list and not an optional, so it stays in the text as [].
  hello.relay_identity = RelayIdentityInfo{k4, 0, s, {}};
  hello.auth_challenge.reset();
  hello.knock_ttl_hours.reset();
  hello.server_info.capabilities = {"x"};
  expect_payload(hello_response_payload(hello), "hello_response",
                 "{\"selected_version\":3,\"server_info\":{\"version\":\"2.0.0\",\"capabilities\":[\"x\"]},"
                 "\"relay_identity\":{\"key\":\"" + k4 + "\",\"version\":0,\"signature\":\"" + s + "\",\"chain\":[]}}");
}

// The expected order is that of the written keys, with gaps closed up: when the middle fields are
// absent, target_circuit_id follows circuit_id directly and no stray comma remains.
TEST(ServerPayloads, RelayResponseWritesOnlyPresentKeysInOrder) {
  RelayResponsePayload fixed{ResponseStatus::Ok, std::string("websocket"), std::string("wss://same-host/relay"),
                             std::nullopt, std::nullopt, std::nullopt};
  expect_payload(relay_response_payload(fixed), "relay_response",
                 "{\"status\":\"ok\",\"circuit_id\":\"websocket\",\"relay_endpoint\":\"wss://same-host/relay\"}");
  RelayResponsePayload two{ResponseStatus::Ok, std::string("c"), std::nullopt, std::nullopt, std::nullopt,
                           std::string("tc")};
  expect_payload(relay_response_payload(two), "relay_response",
                 "{\"status\":\"ok\",\"circuit_id\":\"c\",\"target_circuit_id\":\"tc\"}");
  // The digits 1 to 5 follow the field order, so two strings written under each other's keys would
  // show at once.
  RelayResponsePayload all{ResponseStatus::Error, std::string("1"), std::string("2"), std::string("3"),
                           std::string("4"), std::string("5")};
  expect_payload(relay_response_payload(all), "relay_response",
                 "{\"status\":\"error\",\"circuit_id\":\"1\",\"relay_endpoint\":\"2\",\"relay_token\":\"3\","
                 "\"target_endpoint\":\"4\",\"target_circuit_id\":\"5\"}");
}

// An absent bundle drops its key, while a bundle without one-time keys still writes that list as
// empty, so a reader can tell the two apart.
TEST(ServerPayloads, LookupResponseLeavesAnAbsentBundleOut) {
  expect_payload(lookup_key_bundle_response_payload({ResponseStatus::Error, std::nullopt}),
                 "lookup_key_bundle_response", "{\"status\":\"error\"}");
  KeyBundle bundle{"ik", "ak", "kem", "sig", {}};
  expect_payload(lookup_key_bundle_response_payload({ResponseStatus::Ok, bundle}), "lookup_key_bundle_response",
                 "{\"status\":\"ok\",\"bundle\":{\"identity_key\":\"ik\",\"identity_agreement_key\":\"ak\","
                 "\"kem_pk\":\"kem\",\"bundle_signature\":\"sig\",\"one_time_pre_keys\":[]}}");
  bundle.one_time_pre_keys = {"p1", "p2"};
  expect_payload(lookup_key_bundle_response_payload({ResponseStatus::Ok, bundle}), "lookup_key_bundle_response",
                 "{\"status\":\"ok\",\"bundle\":{\"identity_key\":\"ik\",\"identity_agreement_key\":\"ak\","
                 "\"kem_pk\":\"kem\",\"bundle_signature\":\"sig\",\"one_time_pre_keys\":[\"p1\",\"p2\"]}}");
}

TEST(ServerPayloads, PublishResponse) {
  expect_payload(publish_key_bundle_response_payload(
                     {ResponseStatus::Ok, std::string("0b4e7a52-6f1c-4d7e-9a31-5c2b8e0f1d44"), std::string(64, 'f')}),
                 "publish_key_bundle_response",
                 "{\"status\":\"ok\",\"bundle_id\":\"0b4e7a52-6f1c-4d7e-9a31-5c2b8e0f1d44\",\"next_challenge\":\"" +
                     std::string(64, 'f') + "\"}");
  // With both optionals absent only the status is left, so an error reply carries neither an id
  // nor a next challenge.
  expect_payload(publish_key_bundle_response_payload({ResponseStatus::Error, std::nullopt, std::nullopt}),
                 "publish_key_bundle_response", "{\"status\":\"error\"}");
}

// The field writers add a key and a value to an object the caller has opened, and leave closing it
// to the caller.
TEST(FieldWriters, WriteIntoAnOpenObjectOnly) {
  json::Writer writer;
  writer.begin_object();
  write_status_field(writer, ResponseStatus::Error);
  write_u64_field(writer, "n", 7);
  write_string_list_field(writer, "l", {"a\\b"});
  // The optional holds an empty string here, which counts as present and is written as "".
  write_optional_string_field(writer, "s", "");
  writer.end_object();
  EXPECT_EQ(writer.text(), "{\"status\":\"error\",\"n\":7,\"l\":[\"a\\\\b\"],\"s\":\"\"}");

  json::Writer in_array;
  in_array.begin_array();
  // A key has no place directly inside an array, so the writer panics and does not produce
  // malformed JSON.
  EXPECT_THROW(write_u32_field(in_array, "v", 1), Panic);
}

TEST(EchoedRequestId, OnlyShortPrintableAsciiIsEchoed) {
  // All 94 visible ASCII characters, from 0x21 to 0x7E. The limit is 64, so two overlapping slices
  // of exactly that length, 0 to 63 and 30 to 93, together cover each of them.
  const std::string printable =
      "!\"#$%&'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_`abcdefghijklmnopqrstuvwxyz{|}~";
  EXPECT_EQ(echoed_request_id(printable.substr(0, 64)), printable.substr(0, 64));
  EXPECT_EQ(echoed_request_id(printable.substr(30)), printable.substr(30));
  EXPECT_EQ(echoed_request_id("x"), "x");
  // One character over the limit: the id is refused as a whole and not shortened.
  EXPECT_FALSE(echoed_request_id(std::string(65, 'a')));
  EXPECT_FALSE(echoed_request_id(""));
  // The refused bytes lie next to the accepted range or outside it: space is 0x20, just below '!',
  // and 0x7F is just above '~'. Tab is a control byte, and the accented letter is two bytes above
  // 0x7F. One such byte rejects the entire id.
  EXPECT_FALSE(echoed_request_id("a b"));
  EXPECT_FALSE(echoed_request_id("caf\xc3\xa9"));
  EXPECT_FALSE(echoed_request_id("a\x7f"));
  EXPECT_FALSE(echoed_request_id("a\tb"));
}

}  // namespace
}  // namespace morvi::protocol
