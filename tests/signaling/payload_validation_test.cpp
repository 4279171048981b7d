/*
 * Checks which signaling payloads are accepted and which refusal text the others get.
 * validate_payload returns nothing for an acceptable payload and a text otherwise, while
 * validate_publish_payload also hands back the parsed publish with its decoded key, which
 * verify_publish_proof can then take. The publish tests start from one valid payload and break a
 * single field at a time; the other request types run from a table.
 */
#include "signaling/payload_validation.hpp"

#include <gtest/gtest.h>

#include <string>

#include "key_auth_vectors.hpp"
#include "signaling/key_auth.hpp"

namespace morvi::signaling {
namespace {

using testing::vec;

const std::string k32(32, 'k');

// conn_signature sits outside key_bundle. otpk goes in raw, so the caller supplies its quotes,
// while the other values are quoted here. Nothing is escaped, which suits hex and base64 text.
std::string publish_json(const std::string& identity_key, const std::string& agreement_key, const std::string& kem_pk,
                         const std::string& bundle_signature, const std::string& otpk, const std::string& conn_signature) {
  return R"({"key_bundle":{"identity_key":")" + identity_key + R"(","identity_agreement_key":")" + agreement_key +
         R"(","kem_pk":")" + kem_pk + R"(","bundle_signature":")" + bundle_signature +
         R"(","one_time_pre_keys":[)" + otpk + R"(]},"conn_signature":")" + conn_signature + R"("})";
}

// broken is an index into f, and the default -1 breaks nothing. PublishChecksInOrder pairs the
// same index with its list of texts, so a new case must take the same position in both.
std::string valid_publish(int broken = -1) {
  std::string f[6] = {vec("alice.identity_key"), vec("alice.agreement_key"), vec("alice.kem_pk_b64"),
                      vec("alice.bundle_signature"), "", vec("alice.proof.ax")};
  switch (broken) {
    case 0: f[0][3] = 'A'; break;                    // upper case
    case 1: f[1].pop_back(); break;                  // 63 characters
    // 1184 bytes encode to 1580 characters with a single '=' at the end; putting 'A' there makes
    // the text stand for 1185 bytes, one too many.
    case 2: f[2].back() = 'A'; break;                // not canonical padding
    case 3: f[3] += "00"; break;                     // 130 characters
    case 4: f[4] = R"("pk")"; break;                 // a one-time pre-key
    case 5: f[5][0] = 'G'; break;                    // not hex
    default: break;
  }
  return publish_json(f[0], f[1], f[2], f[3], f[4], f[5]);
}

TEST(PayloadValidation, PublishChecksInOrder) {
  EXPECT_EQ(validate_payload("publish_key_bundle", valid_publish()), std::nullopt);
  const char* texts[] = {"identity_key must be 64 lowercase hex characters",
                         "identity_agreement_key must be 64 lowercase hex characters",
                         "kem_pk must be standard base64 of exactly 1184 bytes",
                         "bundle_signature must be 128 lowercase hex characters", "one_time_pre_keys must be empty",
                         "conn_signature must be 128 lowercase hex characters"};
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(validate_payload("publish_key_bundle", valid_publish(i)), texts[i]);
  }
  // A missing payload and a bundle without its fields fail on structure, so they get the general
  // text instead of one naming a field.
  EXPECT_EQ(validate_payload("publish_key_bundle", std::nullopt), "malformed publish_key_bundle payload");
  EXPECT_EQ(validate_payload("publish_key_bundle", std::string(R"({"key_bundle":{}})")),
            "malformed publish_key_bundle payload");
}

TEST(PayloadValidation, AValidPublishKeepsWhatItRead) {
  auto valid = validate_publish_payload(valid_publish());
  ASSERT_TRUE(valid.ok());
  EXPECT_EQ(valid->payload.key_bundle.identity_key, vec("alice.identity_key"));
  EXPECT_EQ(valid->payload.conn_signature, vec("alice.proof.ax"));
  ASSERT_EQ(valid->kem_pk.size(), 1184u);
  // The key authentication of the decoded form agrees with that of the text form.
  EXPECT_EQ(verify_publish_proof(testing::hello_state(), valid->payload, valid->kem_pk).ok(),
            verify_publish_proof(testing::hello_state(), valid->payload).ok());
  // The comparison above would also hold if both forms were refused, so this line requires that
  // the proof is accepted.
  EXPECT_TRUE(verify_publish_proof(testing::hello_state(), valid->payload, valid->kem_pk).ok());
  auto refused = validate_publish_payload(valid_publish(2));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "kem_pk must be standard base64 of exactly 1184 bytes");
}

TEST(PayloadValidation, LegacyRequests) {
  struct Case {
    const char* type;
    std::string data;
    std::optional<std::string_view> expected;
  };
  // 64 hex characters is the form publishing wants, but a lookup counts 32 raw bytes, so it is
  // refused here.
  const std::string hex64(64, 'a');
  // A wrong length gets a text naming the field, whereas an unknown transport, a missing offer or
  // a null payload counts as malformed. For ping and hello the payload isn't checked, so garbage
  // passes.
  const Case cases[] = {
      {"lookup_key_bundle", R"({"identity_key":")" + k32 + R"("})", std::nullopt},
      {"lookup_key_bundle", R"({"identity_key":")" + hex64 + R"("})", "identity_key must be 32 bytes"},
      {"lookup_key_bundle", R"({"identity":"x"})", "malformed lookup_key_bundle payload"},
      {"relay_request", R"({"target_identity":")" + k32 + R"(","preferred_transport":"websocket"})", std::nullopt},
      {"relay_request", R"({"target_identity":")" + k32 + R"(","preferred_transport":"quic"})",
       "malformed relay_request payload"},
      {"relay_request", R"({"target_identity":"short","preferred_transport":"websocket"})",
       "target_identity must be 32 bytes"},
      {"ice_candidate", R"({"target_identity":")" + k32 + R"(","candidate":{"candidate":"c"}})", std::nullopt},
      {"ice_candidate", R"({"target_identity":"x","candidate":{"candidate":"c"}})", "target_identity must be 32 bytes"},
      {"ice_candidate", "null", "malformed ice_candidate payload"},
      {"connection_request",
       R"({"target_identity":")" + k32 + R"(","webrtc_offer":{"sdp_type":"offer","sdp":""},"ice_candidates":[]})",
       std::nullopt},
      {"connection_request", R"({"target_identity":")" + k32 + "\"}", "malformed connection_request payload"},
      {"ping", "garbage", std::nullopt},
      {"hello", "garbage", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.data);
    EXPECT_EQ(validate_payload(c.type, c.data), c.expected);
  }
}

}  // namespace
}  // namespace morvi::signaling
