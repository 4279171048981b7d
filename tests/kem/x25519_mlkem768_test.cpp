// The X25519MLKEM768 provider: share layouts and checks through OpenSSL's EVP interface, and
// real TLS 1.3 handshakes between OpenSSL clients and servers over in-memory BIOs.
#include "kem/x25519_mlkem768.hpp"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/sslerr.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "base/hex.hpp"
#include "base/openssl_ptr.hpp"
#include "kem/ml_kem.hpp"
#include "tests/tls/loopback_handshake.hpp"
#include "tls/server_groups.hpp"

namespace morvi::kem {
namespace {

using tls::testing::make_client_ctx;
using tls::testing::make_server_ctx;
using tls::testing::run_handshake;

class X25519MlKem768Test : public ::testing::Test {
 protected:
  void SetUp() override {
    auto installed = install_x25519_mlkem768_provider();
    ASSERT_TRUE(installed.ok()) << installed.error().message();
  }

  // The server's peer key exactly as OpenSSL builds it from a ClientHello share.
  static PkeyPtr peer_key_from_share(ByteView share) {
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, kX25519MlKem768Name, nullptr));
    EVP_PKEY* key = nullptr;
    if (!ctx || EVP_PKEY_paramgen_init(ctx.get()) <= 0 ||
        EVP_PKEY_CTX_set_group_name(ctx.get(), kX25519MlKem768Name) <= 0 || EVP_PKEY_paramgen(ctx.get(), &key) <= 0) {
      return nullptr;
    }
    PkeyPtr peer(key);
    ERR_clear_error();
    if (EVP_PKEY_set1_encoded_public_key(peer.get(), share.data(), share.size()) != 1) return nullptr;
    return peer;
  }

  // A real client's share, from a key pair generated through the provider.
  static Bytes fresh_client_share() {
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, kX25519MlKem768Name, nullptr));
    EVP_PKEY* raw = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0 || EVP_PKEY_keygen(ctx.get(), &raw) <= 0) return {};
    PkeyPtr client(raw);
    unsigned char* encoded = nullptr;
    const std::size_t encoded_size = EVP_PKEY_get1_encoded_public_key(client.get(), &encoded);
    Bytes share(encoded, encoded + encoded_size);
    OPENSSL_free(encoded);
    return share;
  }
};

// A client built from independent parts (OpenSSL's own X25519 and the ML-KEM key pair of an
// ACVP-checked implementation): the server share is ciphertext || X25519 key, and the
// 64-byte secret is the ML-KEM secret the client decapsulates, then the X25519 secret.
TEST_F(X25519MlKem768Test, ServerShareAndSecretFollowTheLayout) {
  MlKem768Seed seed;
  std::fill(seed.bytes().begin(), seed.bytes().end(), std::uint8_t{0x5A});
  auto ml_kem = ml_kem768_keygen(seed);
  ASSERT_TRUE(ml_kem.ok());
  PkeyPtr x25519(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"));
  ByteArray<32> x25519_public{};
  std::size_t public_size = x25519_public.size();
  ASSERT_EQ(EVP_PKEY_get_raw_public_key(x25519.get(), x25519_public.data(), &public_size), 1);

  Bytes share(kX25519MlKem768ClientShareSize);
  std::memcpy(share.data(), ml_kem->ek.data(), ml_kem->ek.size());
  std::memcpy(share.data() + ml_kem->ek.size(), x25519_public.data(), x25519_public.size());

  PkeyPtr peer = peer_key_from_share(share);
  ASSERT_TRUE(peer);
  PkeyCtxPtr encap(EVP_PKEY_CTX_new_from_pkey(nullptr, peer.get(), nullptr));
  ASSERT_GT(EVP_PKEY_encapsulate_init(encap.get(), nullptr), 0);
  std::size_t ct_size = 0, secret_size = 0;
  ASSERT_GT(EVP_PKEY_encapsulate(encap.get(), nullptr, &ct_size, nullptr, &secret_size), 0);
  EXPECT_EQ(ct_size, 1120u);
  EXPECT_EQ(secret_size, 64u);
  Bytes server_share(ct_size), secret(secret_size);
  ASSERT_GT(EVP_PKEY_encapsulate(encap.get(), server_share.data(), &ct_size, secret.data(), &secret_size), 0);

  MlKem768Ciphertext ct;
  std::copy_n(server_share.begin(), ct.size(), ct.begin());
  auto ml_kem_secret = ml_kem768_decapsulate(ml_kem->dk, ct);
  ASSERT_TRUE(ml_kem_secret.ok());

  PkeyPtr server_x25519(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, server_share.data() + 1088, 32));
  PkeyCtxPtr derive(EVP_PKEY_CTX_new(x25519.get(), nullptr));
  ASSERT_EQ(EVP_PKEY_derive_init(derive.get()), 1);
  ASSERT_EQ(EVP_PKEY_derive_set_peer(derive.get(), server_x25519.get()), 1);
  Bytes x25519_secret(32);
  std::size_t x25519_size = x25519_secret.size();
  ASSERT_EQ(EVP_PKEY_derive(derive.get(), x25519_secret.data(), &x25519_size), 1);

  EXPECT_EQ(to_hex(ByteView(secret).first(32)), to_hex(ml_kem_secret->view()));
  EXPECT_EQ(to_hex(ByteView(secret).last(32)), to_hex(x25519_secret));
}

// Shares that must be refused while the ClientHello is read, with the bad-key-share reason.
struct BadShare {
  const char* name;
  std::size_t size;
  void (*corrupt)(Bytes&);
};

void set_first_coefficient_to_q(Bytes& share) {
  share[0] = 0x01;
  share[1] = static_cast<std::uint8_t>((share[1] & 0xF0) | 0x0D);  // 0xD01 = 3329
}
void zero_x25519(Bytes& share) { std::fill(share.end() - 32, share.end(), std::uint8_t{0}); }
void x25519_of_order_four(Bytes& share) {
  zero_x25519(share);
  share[share.size() - 32] = 1;  // u = 1
}
void nothing(Bytes&) {}

class X25519MlKem768BadShare : public X25519MlKem768Test, public ::testing::WithParamInterface<BadShare> {};

TEST_P(X25519MlKem768BadShare, IsRefusedAsBadKeyShare) {
  // A valid share from a real client key, then cut, extended or corrupted.
  Bytes share = fresh_client_share();
  ASSERT_EQ(share.size(), kX25519MlKem768ClientShareSize);
  ASSERT_TRUE(peer_key_from_share(share)) << "the untouched share must be accepted";

  const BadShare& bad = GetParam();
  share.resize(bad.size, 0x42);
  bad.corrupt(share);
  ERR_clear_error();
  EXPECT_FALSE(peer_key_from_share(share));
  bool saw_reason = false;
  for (unsigned long e = ERR_get_error(); e != 0; e = ERR_get_error()) {
    saw_reason |= ERR_GET_LIB(e) == ERR_LIB_SSL && ERR_GET_REASON(e) == SSL_R_BAD_KEY_SHARE;
  }
  EXPECT_TRUE(saw_reason);
}

// A refused share also ends a share accepted earlier on the same key object: encapsulating
// afterwards fails instead of using the old ML-KEM key with a wiped X25519 half. A good share
// set after the refusal is accepted and encapsulated as usual.
TEST_P(X25519MlKem768BadShare, RefusalClearsAnEarlierShare) {
  const Bytes good = fresh_client_share();
  ASSERT_EQ(good.size(), kX25519MlKem768ClientShareSize);
  Bytes bad = good;
  bad.resize(GetParam().size, 0x42);
  GetParam().corrupt(bad);

  PkeyPtr peer = peer_key_from_share(good);
  ASSERT_TRUE(peer);
  ERR_clear_error();
  EXPECT_NE(EVP_PKEY_set1_encoded_public_key(peer.get(), bad.data(), bad.size()), 1);

  auto encapsulate = [&] {
    PkeyCtxPtr encap(EVP_PKEY_CTX_new_from_pkey(nullptr, peer.get(), nullptr));
    std::size_t ct_size = kX25519MlKem768ServerShareSize, secret_size = kX25519MlKem768SharedSecretSize;
    Bytes ct(ct_size), secret(secret_size);
    return encap && EVP_PKEY_encapsulate_init(encap.get(), nullptr) > 0 &&
           EVP_PKEY_encapsulate(encap.get(), ct.data(), &ct_size, secret.data(), &secret_size) > 0;
  };
  EXPECT_FALSE(encapsulate());
  ERR_clear_error();

  ASSERT_EQ(EVP_PKEY_set1_encoded_public_key(peer.get(), good.data(), good.size()), 1);
  EXPECT_TRUE(encapsulate());
}

INSTANTIATE_TEST_SUITE_P(Shares, X25519MlKem768BadShare,
                         ::testing::Values(BadShare{"one_byte_short", 1215, nothing},
                                           BadShare{"one_byte_long", 1217, nothing},
                                           BadShare{"bare_x25519_key", 32, nothing},
                                           BadShare{"empty", 0, nothing},
                                           BadShare{"ml_kem_coefficient_3329", 1216, set_first_coefficient_to_q},
                                           BadShare{"x25519_all_zero", 1216, zero_x25519},
                                           BadShare{"x25519_order_four", 1216, x25519_of_order_four}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(X25519MlKem768Test, SelfTestPassesAndDebugTextIsFixed) {
  auto result = self_test_x25519_mlkem768();
  EXPECT_TRUE(result.ok()) << (result.ok() ? "" : result.error().message());
  EXPECT_EQ(kX25519MlKem768DebugText, "X25519MlKem768");
  EXPECT_TRUE(x25519_mlkem768_usable_for_version(TLS1_3_VERSION));
  EXPECT_FALSE(x25519_mlkem768_usable_for_version(TLS1_2_VERSION));
}

std::string exporter(SSL* ssl) {
  unsigned char out[32];
  static const char kLabel[] = "EXPORTER-morvi-conn-auth-v1";
  if (SSL_export_keying_material(ssl, out, sizeof out, kLabel, sizeof kLabel - 1, nullptr, 0, 0) != 1) return {};
  return to_hex(ByteView(out, sizeof out));
}

// OpenSSL 3.0 reports built-in groups by NID and provider groups by id with a flag bit, so
// the tests compare names (and the hybrid's masked id separately).
std::string negotiated_group_name(SSL* ssl) {
  const char* name = SSL_group_to_name(ssl, SSL_get_negotiated_group(ssl));
  return name != nullptr ? name : "";
}

// The handshake negotiates the expected group and both ends derive the same keys.
struct GroupCase {
  const char* name;
  const char* client_groups;
  const char* server_groups;  // nullptr: kServerGroupList through set_server_groups
  const char* expected_group;
};

class X25519MlKem768Handshake : public X25519MlKem768Test, public ::testing::WithParamInterface<GroupCase> {};

TEST_P(X25519MlKem768Handshake, NegotiatesExpectedGroupWithEqualExporters) {
  const GroupCase& c = GetParam();
  auto server = make_server_ctx(c.server_groups != nullptr ? c.server_groups : "X25519");
  ASSERT_TRUE(server);
  if (c.server_groups == nullptr) {
    ASSERT_TRUE(tls::set_server_groups(server.get()).ok());
  }
  auto client = make_client_ctx(c.client_groups);
  ASSERT_TRUE(client);
  auto h = run_handshake(client.get(), server.get());
  ASSERT_TRUE(h.client_done && h.server_done) << ERR_error_string(ERR_get_error(), nullptr);
  EXPECT_EQ(SSL_version(h.server.get()), TLS1_3_VERSION);
  EXPECT_EQ(negotiated_group_name(h.server.get()), c.expected_group);
  EXPECT_EQ(negotiated_group_name(h.client.get()), c.expected_group);
  if (std::string(c.expected_group) == kX25519MlKem768Name) {
    EXPECT_EQ(SSL_get_negotiated_group(h.server.get()) & 0xFFFF, kX25519MlKem768GroupId);
    EXPECT_EQ(SSL_get_negotiated_group(h.client.get()) & 0xFFFF, kX25519MlKem768GroupId);
  }
  std::string client_exporter = exporter(h.client.get());
  EXPECT_EQ(client_exporter.size(), 64u);
  EXPECT_EQ(client_exporter, exporter(h.server.get()));
}

INSTANTIATE_TEST_SUITE_P(
    Groups, X25519MlKem768Handshake,
    ::testing::Values(
        // A client like today's browsers: hybrid first, X25519 next, both with key shares.
        GroupCase{"hybrid_preferred", "X25519MLKEM768:X25519", nullptr, "X25519MLKEM768"},
        // The client guesses X25519 for its only share; the server asks again (HelloRetryRequest).
        GroupCase{"hello_retry_request", "X25519:X25519MLKEM768", "X25519MLKEM768", "X25519MLKEM768"},
        // Clients without the hybrid group still get X25519 or a NIST curve.
        GroupCase{"x25519_only_client", "X25519", nullptr, "x25519"},
        GroupCase{"p256_only_client", "P-256", nullptr, "secp256r1"},
        GroupCase{"p384_only_client", "P-384", nullptr, "secp384r1"}),
    [](const auto& info) { return std::string(info.param.name); });

// Finds the 1216-byte X25519MLKEM768 share in a ClientHello (group 0x11EC, length 0x04C0).
std::size_t share_offset(const std::vector<std::uint8_t>& flight) {
  const std::uint8_t marker[] = {0x11, 0xEC, 0x04, 0xC0};
  auto it = std::search(flight.begin(), flight.end(), std::begin(marker), std::end(marker));
  return it == flight.end() ? 0 : static_cast<std::size_t>(it - flight.begin()) + sizeof marker;
}

struct CorruptShare {
  const char* name;
  void (*corrupt)(std::uint8_t* share);
};

class X25519MlKem768CorruptHandshake : public X25519MlKem768Test,
                                       public ::testing::WithParamInterface<CorruptShare> {};

// A client that offers only the hybrid group with a corrupted share is refused with the
// illegal_parameter alert (47), and no handshake completes.
TEST_P(X25519MlKem768CorruptHandshake, ServerRefusesWithIllegalParameter) {
  auto server = make_server_ctx("X25519");
  ASSERT_TRUE(server);
  ASSERT_TRUE(tls::set_server_groups(server.get()).ok());
  auto client = make_client_ctx(kX25519MlKem768Name);
  ASSERT_TRUE(client);
  bool found = false;
  auto h = run_handshake(client.get(), server.get(), [&](std::vector<std::uint8_t>& flight) {
    std::size_t offset = share_offset(flight);
    if (offset == 0 || offset + kX25519MlKem768ClientShareSize > flight.size()) return;
    found = true;
    GetParam().corrupt(flight.data() + offset);
  });
  ASSERT_TRUE(found);
  EXPECT_FALSE(h.server_done);
  EXPECT_FALSE(h.client_done);
  EXPECT_EQ(h.server_alert, SSL_AD_ILLEGAL_PARAMETER);
}

INSTANTIATE_TEST_SUITE_P(
    Shares, X25519MlKem768CorruptHandshake,
    ::testing::Values(CorruptShare{"ml_kem_coefficient_3329",
                                   [](std::uint8_t* s) {
                                     s[0] = 0x01;
                                     s[1] = static_cast<std::uint8_t>((s[1] & 0xF0) | 0x0D);
                                   }},
                      CorruptShare{"ml_kem_coefficient_4095_at_end",
                                   [](std::uint8_t* s) {
                                     s[1150] = 0xFF;
                                     s[1151] = 0xFF;
                                   }},
                      CorruptShare{"x25519_all_zero", [](std::uint8_t* s) { std::memset(s + 1184, 0, 32); }},
                      CorruptShare{"x25519_order_four",
                                   [](std::uint8_t* s) {
                                     std::memset(s + 1184, 0, 32);
                                     s[1184] = 1;
                                   }}),
    [](const auto& info) { return std::string(info.param.name); });

// In TLS 1.2 the group is not offered: a TLS 1.2 handshake falls back to X25519, and a
// client that knows no other group finds nothing in common.
TEST_F(X25519MlKem768Test, GroupIsUnusableInTls12) {
  auto server = make_server_ctx("X25519", TLS1_2_VERSION, TLS1_2_VERSION);
  ASSERT_TRUE(server);
  ASSERT_TRUE(tls::set_server_groups(server.get()).ok());
  auto both = make_client_ctx("X25519MLKEM768:X25519", TLS1_2_VERSION);
  auto h = run_handshake(both.get(), server.get());
  ASSERT_TRUE(h.client_done && h.server_done);
  EXPECT_EQ(SSL_version(h.server.get()), TLS1_2_VERSION);
  EXPECT_EQ(negotiated_group_name(h.server.get()), "x25519");

  auto hybrid_only = make_client_ctx("X25519MLKEM768", TLS1_2_VERSION);
  auto refused = run_handshake(hybrid_only.get(), server.get());
  EXPECT_FALSE(refused.client_done && refused.server_done);
}

}  // namespace
}  // namespace morvi::kem
