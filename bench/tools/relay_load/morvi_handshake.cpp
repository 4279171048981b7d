/*
 * Takes two open WebSocket connections to a pair of circuit legs that can carry traffic.
 * pair_up_morvi makes one identity per connection, publishes a's and then b's through
 * hello_and_publish, sends both asks, and only then reads each side's Leg out of its created
 * message. The first two exchanges are JSON text; the asks and the relay's control messages are
 * binary with little-endian integers. Failed steps throw std::runtime_error out of the coroutine,
 * and the receive loops have no time limit of their own.
 */
#include "morvi_handshake.hpp"

#include <openssl/evp.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include "base/base64.hpp"
#include "base/blake3_hash.hpp"
#include "base/hex.hpp"
#include "wire_format.hpp"

namespace relay_load {

namespace asio = boost::asio;
using morvi::Bytes;
using morvi::ByteView;

namespace {

// Size of an ML-KEM-768 public key: 3 * 384 bytes of coefficients plus a 32-byte seed.
constexpr std::size_t kKemKeyBytes = 1184;
constexpr std::size_t kKnockBytes = 5120;
constexpr std::uint8_t kCircuitAskVariant = 15;
constexpr std::uint8_t kCircuitCreatedV3Variant = 13;
constexpr std::uint8_t kPublishDoneVariant = 18;

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;

// The signing key is kept because it signs twice: the bundle in make_identity and the connection
// proof in hello_and_publish. For the agreement key only the public half is kept.
struct Identity {
  KeyPtr signing;
  Bytes ik, ak, bundle_sig;
};

void append(Bytes& out, ByteView v) { out.insert(out.end(), v.begin(), v.end()); }
void append(Bytes& out, std::string_view v) { out.insert(out.end(), v.begin(), v.end()); }
// Least significant byte first: 15 becomes 0F 00 00 00.
void append_u32(Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void append_u64(Bytes& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
// The length prefix is always eight bytes, so a 32-byte key takes 40.
void append_bstr(Bytes& out, ByteView v) {
  append_u64(out, v.size());
  append(out, v);
}

// Serves both key types used here, since Ed25519 and X25519 public keys are each 32 raw bytes.
Bytes raw_public(EVP_PKEY* key) {
  std::size_t n = 32;
  Bytes out(n);
  if (EVP_PKEY_get_raw_public_key(key, out.data(), &n) != 1) throw std::runtime_error("raw public key");
  return out;
}

// No digest is named because Ed25519 hashes internally; OpenSSL accepts it only through the
// one-shot EVP_DigestSign, not through update calls.
Bytes sign(EVP_PKEY* key, ByteView message) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::size_t n = 64;
  Bytes sig(n);
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key) != 1 ||
      EVP_DigestSign(ctx.get(), sig.data(), &n, message.data(), message.size()) != 1) {
    throw std::runtime_error("Ed25519 signing failed");
  }
  return sig;
}

// All coefficients 0: a valid ML-KEM-768 public key encoding, never used for encryption here.
const Bytes& kem_key() {
  static const Bytes key(kKemKeyBytes, 0);
  return key;
}

Identity make_identity() {
  Identity id;
  id.signing.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  KeyPtr agreement(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"));
  if (!id.signing || !agreement) throw std::runtime_error("key generation failed");
  id.ik = raw_public(id.signing.get());
  id.ak = raw_public(agreement.get());
  Bytes message;
  // The explicit length keeps the trailing zero byte in the signed message: 15 characters plus the
  // zero make 16. Change the label and the count together.
  append(message, std::string_view("morvi/bundle/v3\0", 16));
  append(message, id.ik);
  append(message, id.ak);
  append(message, kem_key());
  id.bundle_sig = sign(id.signing.get(), message);
  return id;
}

std::uint64_t unix_now() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// Nothing is escaped: data must already be valid JSON, and id and type must hold no quotes or
// backslashes.
std::string json_envelope(const std::string& id, const std::string& type, const std::string& data) {
  return R"({"id":")" + id + R"(","type":")" + type + R"(","payload":{"type":")" + type + R"(","data":)" + data +
         R"(},"timestamp":)" + std::to_string(unix_now()) + "}";
}

// A plain text search, not a parser: it takes the first match at any depth, expects no space after
// the colon, and leaves escapes as they are.
std::string field_of(std::string_view json, const std::string& key) {
  const std::string needle = "\"" + key + "\":\"";
  const auto at = json.find(needle);
  if (at == std::string_view::npos) throw std::runtime_error("no " + key + " in " + std::string(json.substr(0, 200)));
  const auto start = at + needle.size();
  return std::string(json.substr(start, json.find('"', start) - start));
}

// The size test comes first so the header bytes can be read. The variant is a little-endian u32
// after the frame byte, so 18 must arrive as 12 00 00 00.
bool is_control(const WsMessage& m, std::uint8_t variant) {
  return m.opcode == kOpBinary && m.size >= 5 && m.data[0] == kControlFrame && m.data[1] == variant &&
         m.data[2] == 0 && m.data[3] == 0 && m.data[4] == 0;
}

asio::awaitable<void> hello_and_publish(WsConnection& ws, const Identity& id, const Bytes& binding) {
  // Named, not temporaries: what a suspended co_await expression refers to must outlive it.
  const std::string hello = json_envelope(
      "h", "hello",
      R"({"supported_versions":[3],"capabilities":[],"client_info":{"name":"relay-load","version":"1","platform":"linux"}})");
  co_await ws.send(kOpText, morvi::as_bytes(hello));
  WsMessage reply = co_await ws.receive();
  const auto challenge = morvi::from_hex(field_of(morvi::as_text(reply.bytes()), "auth_challenge"));
  if (!challenge) throw std::runtime_error("hello: bad challenge");
  // The signature covers the server's challenge and this connection's binding, so it can't be
  // reused on another connection. The order of the fields is part of what is signed.
  Bytes proof_message;
  append(proof_message, std::string_view("morvi/conn-auth/v3\0", 19));
  append(proof_message, *challenge);
  append(proof_message, binding);
  append(proof_message, id.ik);
  append(proof_message, id.ak);
  append(proof_message, id.bundle_sig);
  const Bytes proof = sign(id.signing.get(), proof_message);
  const std::string data = R"({"key_bundle":{"identity_key":")" + morvi::to_hex(id.ik) +
                           R"(","identity_agreement_key":")" + morvi::to_hex(id.ak) + R"(","kem_pk":")" +
                           morvi::base64_encode(kem_key()) + R"(","bundle_signature":")" +
                           morvi::to_hex(id.bundle_sig) + R"(","one_time_pre_keys":[]},"conn_signature":")" +
                           morvi::to_hex(proof) + R"("})";
  const std::string publish = json_envelope("p", "publish_key_bundle", data);
  co_await ws.send(kOpText, morvi::as_bytes(publish));
  reply = co_await ws.receive();
  const std::string_view text = morvi::as_text(reply.bytes());
  if (text.find("\"status\":\"ok\"") == std::string_view::npos) {
    throw std::runtime_error("publish refused: " + std::string(text.substr(0, 200)));
  }
  for (;;) {  // the relay confirms the publication with a control message of its own
    reply = co_await ws.receive();
    if (is_control(reply, kPublishDoneVariant)) co_return;
  }
}

// With a 32-byte target the ask is 6494 bytes: 5 of header, 6472 for the five length-prefixed
// fields, and 17 for the resume part. The key and signature fields are fixed filler, not real key
// material.
Bytes circuit_ask(const Bytes& target) {
  Bytes out{kControlFrame};
  append_u32(out, kCircuitAskVariant);
  append_bstr(out, target);
  append_bstr(out, Bytes(32, 0xE1));            // ephemeral key
  append_bstr(out, Bytes(kKemKeyBytes, 0xE2));  // ephemeral KEM key
  append_bstr(out, Bytes(64, 0xE3));            // ephemeral signature
  Bytes knock(kKnockBytes, 0x5A);
  knock[0] = 3;
  append_bstr(out, knock);
  out.push_back(1);  // resume circuit present, all zero: no resume
  out.insert(out.end(), 16, 0);
  return out;
}

// Waits for CircuitCreatedV3, skipping knocks and other control messages.
asio::awaitable<Leg> await_created(WsConnection& ws) {
  for (;;) {
    const WsMessage m = co_await ws.receive();
    // The circuit is at bytes 5 to 20, the length at 21 to 28 and the key at 29 to 60, so a size
    // above 61 keeps both copies in bounds.
    if (is_control(m, kCircuitCreatedV3Variant) && m.size > 5 + 16 + 8 + 32) {
      Leg leg;
      std::memcpy(leg.circuit.data(), m.data + 5, 16);
      std::memcpy(leg.key.data(), m.data + 5 + 16 + 8, 32);  // after the key's u64 length
      co_return leg;
    }
  }
}

}  // namespace

// The origin is hashed byte for byte, so even a different case or a trailing slash gives another
// binding.
Bytes plaintext_binding_for(const std::string& origin) {
  Bytes input;
  append(input, std::string_view("morvi/conn-binding/no-tls/v1\0", 29));
  append(input, origin);
  const auto digest = morvi::blake3(input);
  return Bytes(digest.begin(), digest.end());
}

// The connections and the binding are held by reference, so the caller must keep them alive until
// the coroutine finishes.
asio::awaitable<PairedLegs> pair_up_morvi(WsConnection& a, WsConnection& b, const Bytes& plaintext_binding) {
  const Identity ia = make_identity();
  const Identity ib = make_identity();
  const Bytes& binding_a = a.tls_binding().empty() ? plaintext_binding : a.tls_binding();
  const Bytes& binding_b = b.tls_binding().empty() ? plaintext_binding : b.tls_binding();
  // Both identities are confirmed before either ask goes out, so each ask names a key the relay
  // has already accepted.
  co_await hello_and_publish(a, ia, binding_a);
  co_await hello_and_publish(b, ib, binding_b);
  // Crossed on purpose: a asks for b's identity key and b for a's.
  const Bytes ask_a = circuit_ask(ib.ik);
  const Bytes ask_b = circuit_ask(ia.ik);
  // Both asks leave before the first wait; otherwise a relay that answers only once both members
  // have asked would leave this coroutine waiting forever.
  co_await a.send(kOpBinary, ask_a);
  co_await b.send(kOpBinary, ask_b);
  PairedLegs legs;
  legs.a = co_await await_created(a);
  legs.b = co_await await_created(b);
  co_return legs;
}

}  // namespace relay_load
