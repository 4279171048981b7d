/*
 * Parses the JSON data of client requests into typed payload structs. Each json_record overload is
 * a table that ties JSON keys to struct members, and the overloads are told apart only by their
 * json::Tag argument. The from_json functions hand the whole text to json::parse, which yields
 * either a filled struct or a JsonError. Transport is an enum and has no table, so a hand-written
 * json_read walks its two accepted forms token by token.
 */
#include "protocol/client_payloads.hpp"

#include "base/json_record.hpp"

namespace morvi::protocol {

// Field tables: declaration order is the key order of the object form and the element
// order of the array form.

constexpr auto json_record(json::Tag<ClientInfo>) {
  return json::record<ClientInfo>("ClientInfo", json::required("name", &ClientInfo::name),
                                  json::required("version", &ClientInfo::version),
                                  json::required("platform", &ClientInfo::platform));
}

// In array form a hello reads as [[3], ["x"], ["app", "1.0", "linux"]], with client_info as a
// nested array, so reordering these rows changes which value lands in which member even though the
// object form would still parse.
constexpr auto json_record(json::Tag<HelloPayload>) {
  return json::record<HelloPayload>("HelloPayload",
                                    json::required("supported_versions", &HelloPayload::supported_versions),
                                    json::defaulted("capabilities", &HelloPayload::capabilities),
                                    json::required("client_info", &HelloPayload::client_info));
}

// Being a strict_record, a stray key inside the bundle fails the whole publish request, while a
// stray key next to key_bundle in the outer record is skipped.
constexpr auto json_record(json::Tag<KeyBundle>) {
  return json::strict_record<KeyBundle>("KeyBundle", json::required("identity_key", &KeyBundle::identity_key),
                                        json::required("identity_agreement_key", &KeyBundle::identity_agreement_key),
                                        json::required("kem_pk", &KeyBundle::kem_pk),
                                        json::required("bundle_signature", &KeyBundle::bundle_signature),
                                        json::required("one_time_pre_keys", &KeyBundle::one_time_pre_keys));
}

constexpr auto json_record(json::Tag<PublishKeyBundlePayload>) {
  return json::record<PublishKeyBundlePayload>(
      "PublishKeyBundlePayload", json::required("key_bundle", &PublishKeyBundlePayload::key_bundle),
      json::required("conn_signature", &PublishKeyBundlePayload::conn_signature));
}

constexpr auto json_record(json::Tag<LookupKeyBundlePayload>) {
  return json::record<LookupKeyBundlePayload>("LookupKeyBundlePayload",
                                              json::required("identity_key", &LookupKeyBundlePayload::identity_key));
}

// Both members are plain text to this table: whatever string arrives as sdp_type is kept, and its
// meaning is left to the code that uses it.
constexpr auto json_record(json::Tag<SessionDescription>) {
  return json::record<SessionDescription>("SessionDescription",
                                          json::required("sdp_type", &SessionDescription::sdp_type),
                                          json::required("sdp", &SessionDescription::sdp));
}

// The optional members keep "not sent" apart from a real value: an sdp_m_line_index of 0 is stored
// as 0, while a missing key or null leaves it empty.
constexpr auto json_record(json::Tag<IceCandidate>) {
  return json::record<IceCandidate>("IceCandidate", json::required("candidate", &IceCandidate::candidate),
                                    json::optional("sdp_mid", &IceCandidate::sdp_mid),
                                    json::optional("sdp_m_line_index", &IceCandidate::sdp_m_line_index));
}

// ice_candidates may be an empty list but the key itself must be there, unlike capabilities in
// HelloPayload.
constexpr auto json_record(json::Tag<ConnectionRequestPayload>) {
  return json::record<ConnectionRequestPayload>(
      "ConnectionRequestPayload", json::required("target_identity", &ConnectionRequestPayload::target_identity),
      json::required("webrtc_offer", &ConnectionRequestPayload::webrtc_offer),
      json::required("ice_candidates", &ConnectionRequestPayload::ice_candidates));
}

constexpr auto json_record(json::Tag<IceCandidatePayload>) {
  return json::record<IceCandidatePayload>("IceCandidatePayload",
                                           json::required("target_identity", &IceCandidatePayload::target_identity),
                                           json::required("candidate", &IceCandidatePayload::candidate));
}

// preferred_transport is required, so the member's default of Websocket never stands in for a key
// the client left out.
constexpr auto json_record(json::Tag<RelayRequestPayload>) {
  return json::record<RelayRequestPayload>(
      "RelayRequestPayload", json::required("target_identity", &RelayRequestPayload::target_identity),
      json::required("preferred_transport", &RelayRequestPayload::preferred_transport));
}

namespace {

constexpr std::string_view kWebsocket = "websocket";

// Variant names are quoted in errors only when short: the text comes from the client.
std::string unknown_variant(std::string_view name) {
  // The limit counts bytes, not characters: a name of 64 bytes is still quoted, one of 65 gets the
  // fixed text.
  constexpr std::size_t kMaxQuoted = 64;
  if (name.size() > kMaxQuoted) return "unknown variant, expected `websocket`";
  return "unknown variant `" + std::string(name) + "`, expected `websocket`";
}


}  // namespace

// A unit variant: the string "websocket", or an object whose single key is "websocket"
// with the value null.
json::JsonStatus json_read(json::Reader& reader, Transport& out) {
  const json::Token token = reader.peek();
  if (token == json::Token::String) {
    std::string name;
    MORVI_TRY(reader.read_string(name));
    // The match is exact, so "WebSocket" is refused as an unknown variant.
    if (name != kWebsocket) return fail(reader.error_at_last(unknown_variant(name)));
    out = Transport::Websocket;
    return {};
  }
  if (token != json::Token::Object) return fail(reader.invalid_type("enum Transport"));
  MORVI_TRY(reader.begin_object("enum Transport"));
  bool first = true;
  std::string_view key;
  // next_key has three outcomes: an error, false at the end of the object, or true with the key
  // filled in. An empty object {} therefore ends at the second check below.
  auto more = reader.next_key(first, key);
  if (!more) return fail(std::move(more).error());
  if (!*more) return fail(reader.error_at_last("expected the variant key `websocket`"));
  // The key has to be compared here, because the later next_key call is given the same variable.
  if (key != kWebsocket) return fail(reader.error_at_last(unknown_variant(key)));
  // An error means the reader failed; false means some other value stands there, as in
  // {"websocket": 1}.
  auto null = reader.take_null();
  if (!null) return fail(std::move(null).error());
  if (!*null) return fail(reader.invalid_type("unit variant"));
  // This call must find the end of the object. Any second key is refused, even a repeated
  // "websocket".
  more = reader.next_key(first, key);
  if (!more) return fail(std::move(more).error());
  if (*more) return fail(reader.error_at_last("expected a single variant key"));
  // Set only after the whole object has been checked, so a failed read leaves out as it was.
  out = Transport::Websocket;
  return {};
}

PayloadResult<HelloPayload> HelloPayload::from_json(std::string_view text) {
  return json::parse<HelloPayload>(text);
}

PayloadResult<HelloPayload> HelloPayload::from_payload_data(const std::optional<std::string>& data) {
  // Both branches are views, so present text is not copied; the view points into data, which
  // outlives the parse.
  return from_json(data ? std::string_view(*data) : std::string_view("null"));
}

PayloadResult<PublishKeyBundlePayload> PublishKeyBundlePayload::from_json(std::string_view text) {
  return json::parse<PublishKeyBundlePayload>(text);
}

PayloadResult<PublishKeyBundlePayload> PublishKeyBundlePayload::from_payload_data(
    const std::optional<std::string>& data) {
  return from_json(data ? std::string_view(*data) : std::string_view("null"));
}

PayloadResult<LookupKeyBundlePayload> LookupKeyBundlePayload::from_json(std::string_view text) {
  return json::parse<LookupKeyBundlePayload>(text);
}

PayloadResult<ConnectionRequestPayload> ConnectionRequestPayload::from_json(std::string_view text) {
  return json::parse<ConnectionRequestPayload>(text);
}

PayloadResult<IceCandidatePayload> IceCandidatePayload::from_json(std::string_view text) {
  return json::parse<IceCandidatePayload>(text);
}

PayloadResult<RelayRequestPayload> RelayRequestPayload::from_json(std::string_view text) {
  return json::parse<RelayRequestPayload>(text);
}

}  // namespace morvi::protocol
