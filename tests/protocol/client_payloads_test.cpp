// Client payload records: shapes, keys, array forms, optional fields and the KEM key text.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "protocol/client_payloads.hpp"
#include "protocol/kem_pk.hpp"
#include "tests/support/test_paths.hpp"

namespace morvi::protocol {
namespace {

// Binary mode keeps the bytes as they are, which the raw key file needs. A file that cannot be
// opened gives an empty string and no error, so callers notice it only through their own checks on
// the content.
std::string read_file(const std::string& name) {
  std::ifstream in(std::string(MORVI_TEST_DATA) + "/" + name, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// Gives the error text of a refused result. If the result holds a value, the test is marked as
// failed and an empty string comes back, so error() is not called on a success.
template <class R>
std::string error_of(const R& result) {
  if (result) {
    ADD_FAILURE() << "read without error";
    return {};
  }
  return result.error().to_string();
}

// The same record as kInfo below, as JSON text. Change both together, since the tests compare what
// is parsed from one with the other.
constexpr const char* kClientInfo = "{\"name\":\"morvi\",\"version\":\"1.2\",\"platform\":\"ios\"}";
const ClientInfo kInfo{"morvi", "1.2", "ios"};

// The extra text goes in right after the versions list, so it must be empty or begin with a comma.
// Text before it takes 25 columns, which the expected error positions rely on.
std::string hello_with(std::string_view extra) {
  return "{\"supported_versions\":[3]" + std::string(extra) + ",\"client_info\":" + kClientInfo + "}";
}

// A missing capabilities key gives an empty list, but an explicit null is a type error. Column 42
// is where the null starts: 25 columns of versions, then 16 for the comma, the key and its colon.
TEST(HelloPayload, CapabilitiesDefaultToEmptyButNullIsRefused) {
  auto hello = HelloPayload::from_json(hello_with(""));
  ASSERT_TRUE(hello) << hello.error().to_string();
  EXPECT_EQ(*hello, (HelloPayload{{3}, {}, kInfo}));
  EXPECT_EQ(HelloPayload::from_json(hello_with(",\"capabilities\":[]"))->capabilities, std::vector<std::string>{});
  // The unknown key x is skipped here, unlike inside a key bundle.
  EXPECT_EQ(HelloPayload::from_json(hello_with(",\"capabilities\":[\"a\",\"b\"],\"x\":{}"))->capabilities,
            (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(error_of(HelloPayload::from_json(hello_with(",\"capabilities\":null"))),
            "invalid type: null, expected a sequence at line 1 column 42");
}

TEST(HelloPayload, VersionsMustBeUnsigned32BitIntegers) {
  // Both ends of the range are accepted: 0 and 4294967295, the largest 32-bit value.
  EXPECT_EQ(HelloPayload::from_json(
                "{\"supported_versions\":[0,4294967295],\"client_info\":" + std::string(kClientInfo) + "}")
                ->supported_versions,
            (std::vector<std::uint32_t>{0, 4294967295u}));
  // The first value is one past the largest. 3.0 is refused although it is a whole number, because
  // it is not written as an integer.
  for (const char* bad : {"4294967296", "-1", "3.0", "\"3\"", "null"}) {
    const std::string text =
        "{\"supported_versions\":[" + std::string(bad) + "],\"client_info\":" + std::string(kClientInfo) + "}";
    EXPECT_FALSE(HelloPayload::from_json(text)) << bad;
  }
}

// Array elements are matched by position, so the default for capabilities does not apply in this
// form: even an empty list has to be written out. Column 8 in the error is the closing bracket,
// where the missing third element shows.
TEST(HelloPayload, ArrayFormNeedsAllThreeElements) {
  auto hello = HelloPayload::from_json("[[3],[\"c\"],[\"morvi\",\"1.2\",\"ios\"]]");
  ASSERT_TRUE(hello);
  EXPECT_EQ(*hello, (HelloPayload{{3}, {"c"}, kInfo}));
  EXPECT_EQ(error_of(HelloPayload::from_json("[[3],[]]")),
            "invalid length 2, expected struct HelloPayload with 3 elements at line 1 column 8");
}

// A payload without data fails exactly as the JSON text null would, position included, so callers
// need no separate error for it.
TEST(HelloPayload, AbsentDataReadsAsNullAndFails) {
  EXPECT_EQ(error_of(HelloPayload::from_payload_data(std::nullopt)),
            "invalid type: null, expected struct HelloPayload at line 1 column 1");
  EXPECT_TRUE(HelloPayload::from_payload_data(hello_with("")));
}

// The columns show when each fault is noticed. A repeated key is refused at column 47, right after
// its name and before its value is read, though both values are equal. A missing field is known
// only at the closing brace, column 26.
TEST(HelloPayload, RepeatedKeysAndWrongShapes) {
  EXPECT_EQ(error_of(HelloPayload::from_json("{\"supported_versions\":[3],\"supported_versions\":[3]}")),
            "duplicate field `supported_versions` at line 1 column 47");
  EXPECT_EQ(error_of(HelloPayload::from_json("{\"supported_versions\":[3]}")),
            "missing field `client_info` at line 1 column 26");
  EXPECT_EQ(error_of(HelloPayload::from_json("{\"supported_versions\":3}")),
            "invalid type: integer `3`, expected a sequence at line 1 column 23");
  EXPECT_EQ(error_of(HelloPayload::from_json("{\"supported_versions\":[3],\"client_info\":\"x\"}")),
            "invalid type: string, expected struct ClientInfo at line 1 column 41");
  // Here client_info lacks its platform, so a nested record is checked as strictly as the outer
  // one.
  EXPECT_FALSE(HelloPayload::from_json("{\"supported_versions\":[3],\"client_info\":{\"name\":\"a\",\"version\":\"b\"}}"));
  EXPECT_FALSE(HelloPayload::from_json("true"));
  EXPECT_FALSE(HelloPayload::from_json(""));
}

class KeyBundleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kem_ = read_file("kem_pk_1184.b64");
    // A fatal failure in SetUp skips the test body, so a missing or altered key file is reported
    // here and not as a confusing parse error later.
    ASSERT_EQ(kem_.size(), kKemPublicKeyTextLength);
    // The bundle takes its key text from kem_, so the file must be read first. bundle_json writes
    // kem_ directly, and the two must stay equal for the comparisons to hold.
    bundle_ = KeyBundle{std::string(64, 'a'), std::string(64, 'b'), kem_, std::string(128, 'c'), {}};
  }
  // Values are put in without JSON escaping, which works because they hold only letters and base64
  // text. The extra text goes before the closing brace and must begin with a comma.
  std::string bundle_json(std::string_view extra = "") const {
    return "{\"identity_key\":\"" + bundle_.identity_key + "\",\"identity_agreement_key\":\"" +
           bundle_.identity_agreement_key + "\",\"kem_pk\":\"" + kem_ + "\",\"bundle_signature\":\"" +
           bundle_.bundle_signature + "\",\"one_time_pre_keys\":[]" + std::string(extra) + "}";
  }
  std::string kem_;
  KeyBundle bundle_;
};

// Both spellings must give an equal record. The second text also puts conn_signature before
// key_bundle, so key order in an object does not matter, and it nests an array record in an
// object, so each level may choose its own form.
TEST_F(KeyBundleTest, PublishReadsObjectAndArrayForms) {
  const std::string text = "{\"key_bundle\":" + bundle_json() + ",\"conn_signature\":\"" + std::string(128, 'd') + "\"}";
  auto publish = PublishKeyBundlePayload::from_json(text);
  ASSERT_TRUE(publish) << publish.error().to_string();
  EXPECT_EQ(*publish, (PublishKeyBundlePayload{bundle_, std::string(128, 'd')}));
  EXPECT_EQ(*PublishKeyBundlePayload::from_payload_data(text), *publish);

  // The bundle's array order is identity key, agreement key, KEM key, signature, then the one-time
  // keys. Swapping two of these strings would still be valid JSON but give a different bundle.
  const std::string array = "{\"conn_signature\":\"" + std::string(128, 'd') + "\",\"key_bundle\":[\"" +
                            bundle_.identity_key + "\",\"" + bundle_.identity_agreement_key + "\",\"" + kem_ +
                            "\",\"" + bundle_.bundle_signature + "\",[]]}";
  auto from_array = PublishKeyBundlePayload::from_json(array);
  ASSERT_TRUE(from_array) << from_array.error().to_string();
  EXPECT_EQ(*from_array, *publish);
}

// The bundle refuses keys it does not know, while the payload around it skips them. Moving the
// same extra key one level out turns the refusal into a success.
TEST_F(KeyBundleTest, UnknownKeyRefusedInsideTheBundleOnly) {
  const std::string sig = ",\"conn_signature\":\"s\"";
  auto refused = PublishKeyBundlePayload::from_json("{\"key_bundle\":" + bundle_json(",\"extra\":1") + sig + "}");
  ASSERT_FALSE(refused);
  // Only part of the message is searched for, so this check does not depend on any text around it.
  EXPECT_NE(refused.error().message.find(
                "unknown field `extra`, expected one of `identity_key`, `identity_agreement_key`, `kem_pk`, "
                "`bundle_signature`, `one_time_pre_keys`"),
            std::string::npos)
      << refused.error().message;
  EXPECT_TRUE(PublishKeyBundlePayload::from_json("{\"key_bundle\":" + bundle_json() + sig + ",\"extra\":1}"));
  EXPECT_FALSE(PublishKeyBundlePayload::from_payload_data(std::nullopt));
  EXPECT_FALSE(PublishKeyBundlePayload::from_json("{\"key_bundle\":" + bundle_json() + "}"));
}

// An extra key in the object form is ignored, but an extra element in the array form is refused,
// since the array length must match exactly.
TEST(LookupKeyBundlePayload, ReadsTheIdentityKey) {
  EXPECT_EQ(LookupKeyBundlePayload::from_json("{\"identity_key\":\"k\",\"more\":[1]}")->identity_key, "k");
  EXPECT_EQ(LookupKeyBundlePayload::from_json("[\"k\"]")->identity_key, "k");
  EXPECT_FALSE(LookupKeyBundlePayload::from_json("[\"k\",1]"));
  EXPECT_FALSE(LookupKeyBundlePayload::from_json("{\"identity_key\":\"k\",\"identity_key\":\"k\"}"));
  EXPECT_FALSE(LookupKeyBundlePayload::from_json("{}"));
}

// In the object form a missing key and a null both read as an absent value. In the array form only
// null does: each place must be filled, so a candidate of two elements is refused at its own
// closing bracket, column 15.
TEST(IceCandidatePayload, OptionalFieldsAbsentWhenMissingOrNull) {
  auto only = IceCandidatePayload::from_json("{\"target_identity\":\"t\",\"candidate\":{\"candidate\":\"c\"}}");
  ASSERT_TRUE(only);
  EXPECT_EQ(*only, (IceCandidatePayload{"t", IceCandidate{"c", std::nullopt, std::nullopt}}));
  auto nulls = IceCandidatePayload::from_json(
      "{\"target_identity\":\"t\",\"candidate\":{\"candidate\":\"c\",\"sdp_mid\":null,\"sdp_m_line_index\":null}}");
  ASSERT_TRUE(nulls);
  EXPECT_EQ(*nulls, *only);
  auto set = IceCandidatePayload::from_json("[\"t\",[\"c\",\"0\",4294967295]]");
  ASSERT_TRUE(set);
  EXPECT_EQ(set->candidate, (IceCandidate{"c", std::string("0"), 4294967295u}));
  EXPECT_EQ(IceCandidatePayload::from_json("[\"t\",[\"c\",null,null]]")->candidate, only->candidate);
  EXPECT_EQ(error_of(IceCandidatePayload::from_json("[\"t\",[\"c\",null]]")),
            "invalid length 2, expected struct IceCandidate with 3 elements at line 1 column 15");
  // The index is one past the largest 32-bit value. Being optional does not turn a bad value into
  // an absent one.
  EXPECT_FALSE(IceCandidatePayload::from_json(
      "{\"target_identity\":\"t\",\"candidate\":{\"candidate\":\"c\",\"sdp_m_line_index\":4294967296}}"));
}

// One list may mix object and array records, as the two candidates here do.
TEST(ConnectionRequestPayload, NestedRecordsAndLists) {
  auto request = ConnectionRequestPayload::from_json(
      "{\"target_identity\":\"t\",\"webrtc_offer\":{\"sdp_type\":\"offer\",\"sdp\":\"v=0\"},"
      "\"ice_candidates\":[{\"candidate\":\"a\"},[\"b\",\"m\",1]]}");
  ASSERT_TRUE(request) << request.error().to_string();
  EXPECT_EQ(*request, (ConnectionRequestPayload{"t",
                                                {"offer", "v=0"},
                                                {IceCandidate{"a", std::nullopt, std::nullopt},
                                                 IceCandidate{"b", std::string("m"), 1u}}}));
  // Without ice_candidates the request is refused; unlike the capabilities of a hello, this list
  // has no default. The second refusal has the list but an offer without its sdp.
  EXPECT_FALSE(ConnectionRequestPayload::from_json(
      "{\"target_identity\":\"t\",\"webrtc_offer\":{\"sdp_type\":\"offer\",\"sdp\":\"v=0\"}}"));
  EXPECT_FALSE(ConnectionRequestPayload::from_json(
      "{\"target_identity\":\"t\",\"webrtc_offer\":{\"sdp_type\":\"offer\"},\"ice_candidates\":[]}"));
}

// The variant may be a plain string or an object with the variant name as its single key and null
// as the value. Spaces around the tokens make no difference.
TEST(RelayRequestPayload, TransportIsTheWebsocketUnitVariant) {
  for (const char* transport : {"\"websocket\"", "{\"websocket\":null}", " { \"websocket\" : null } "}) {
    auto request = RelayRequestPayload::from_json("{\"target_identity\":\"t\",\"preferred_transport\":" +
                                                  std::string(transport) + "}");
    ASSERT_TRUE(request) << transport << ": " << request.error().to_string();
    EXPECT_EQ(request->preferred_transport, Transport::Websocket);
  }
  // Names are case-sensitive, so WebSocket is unknown. In the object form a known name still fails
  // if its value is not null or if a second key follows.
  const std::pair<const char*, const char*> refusals[] = {
      {"\"WebSocket\"", "unknown variant `WebSocket`, expected `websocket`"},
      {"\"tcp\"", "unknown variant `tcp`, expected `websocket`"},
      {"{\"tcp\":null}", "unknown variant `tcp`, expected `websocket`"},
      {"{\"websocket\":1}", "invalid type: integer `1`, expected unit variant"},
      {"{\"websocket\":null,\"x\":null}", "expected a single variant key"},
      {"{}", "expected the variant key `websocket`"},
      {"5", "invalid type: integer `5`, expected enum Transport"},
      {"null", "invalid type: null, expected enum Transport"},
  };
  for (const auto& [transport, message] : refusals) {
    auto request = RelayRequestPayload::from_json("{\"target_identity\":\"t\",\"preferred_transport\":" +
                                                  std::string(transport) + "}");
    ASSERT_FALSE(request) << transport;
    // This compares the bare message without the line and column that to_string adds, so the rows
    // need no positions.
    EXPECT_EQ(request.error().message, message);
  }
  EXPECT_TRUE(RelayRequestPayload::from_json("[\"t\",\"websocket\"]"));
}

// 1184 bytes are 394 groups of three and two bytes over, which makes 395 groups of four
// characters: 1580 in all, ending in a single padding sign. The refusals below each break one part
// of that.
TEST(DecodeKemPk, AcceptsOnlyCanonicalPaddedBase64OfExactly1184Bytes) {
  const std::string text = read_file("kem_pk_1184.b64");
  const std::string bytes = read_file("kem_pk_1184.bin");
  auto decoded = decode_kem_pk(text);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(as_text(*decoded), bytes);

  // Cutting at 1579 removes just the padding sign. The key bits are all still there, but unpadded
  // text is refused.
  EXPECT_FALSE(decode_kem_pk(text.substr(0, 1579)));
  EXPECT_FALSE(decode_kem_pk(text + "A"));
  EXPECT_FALSE(decode_kem_pk(text.substr(0, 1579) + "A"));  // 1580 characters, no padding
  std::string url_safe = text;
  // The dash and the underscore belong to the URL-safe alphabet. The second assignment overwrites
  // the first, so each is tried alone.
  url_safe[10] = '-';
  EXPECT_FALSE(decode_kem_pk(url_safe));
  url_safe[10] = '_';
  EXPECT_FALSE(decode_kem_pk(url_safe));
  // The text length is right at 1580, so a check on characters alone would pass. The 1576
  // characters give 1182 bytes and the last group adds one, which leaves the key a byte short.
  EXPECT_FALSE(decode_kem_pk(text.substr(0, 1576) + "AA=="));  // 1183 bytes
  EXPECT_FALSE(decode_kem_pk(""));
}

}  // namespace
}  // namespace morvi::protocol
