// The ACME resolver inside the two configurations TLS set-up builds: normal handshakes get
// the deployed certificate (swapped at run time), "acme-tls/1" handshakes get the
// validation certificate of the name they ask for in SNI, and nothing else.

#include "acme/acme_resolver.hpp"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kem/x25519_mlkem768.hpp"
#include "tests/tls/cert_files.hpp"
#include "tests/tls/loopback_handshake.hpp"
#include "tls/tls_server_config.hpp"

namespace morvi::acme {
namespace {

std::shared_ptr<const tls::CertifiedKey> certified(const std::string& cn) {
  tls::testing::OwnedKey key = tls::testing::OwnedKey::ec();
  auto cert = tls::testing::make_cert(key, cn);
  X509_up_ref(cert.get());
  EVP_PKEY_up_ref(key.key.get());
  return std::make_shared<tls::CertifiedKey>(cert.get(), sk_X509_new_null(), key.key.get());
}

struct Outcome {
  bool established = false;
  std::string peer_cn;
  std::string alpn;
};

// One handshake over memory BIOs with optional SNI and an optional single ALPN protocol.
Outcome handshake(SSL_CTX* server_ctx, std::optional<std::string> sni, std::optional<std::string> alpn) {
  SslCtxPtr client_ctx = tls::testing::make_client_ctx("X25519");
  SslPtr client(SSL_new(client_ctx.get()));
  SslPtr server(SSL_new(server_ctx));
  if (sni) SSL_set_tlsext_host_name(client.get(), sni->c_str());
  if (alpn) {
    std::string wire = std::string(1, static_cast<char>(alpn->size())) + *alpn;
    SSL_set_alpn_protos(client.get(), reinterpret_cast<const unsigned char*>(wire.data()),
                        static_cast<unsigned>(wire.size()));
  }
  BIO* ci = BIO_new(BIO_s_mem());
  BIO* co = BIO_new(BIO_s_mem());
  BIO* si = BIO_new(BIO_s_mem());
  BIO* so = BIO_new(BIO_s_mem());
  SSL_set_bio(client.get(), ci, co);
  SSL_set_bio(server.get(), si, so);
  SSL_set_connect_state(client.get());
  SSL_set_accept_state(server.get());
  auto move = [](BIO* from, BIO* to) {
    std::vector<unsigned char> bytes(BIO_ctrl_pending(from));
    if (bytes.empty()) return;
    BIO_read(from, bytes.data(), static_cast<int>(bytes.size()));
    BIO_write(to, bytes.data(), static_cast<int>(bytes.size()));
  };
  bool client_done = false;
  bool server_done = false;
  for (int round = 0; round < 8 && !(client_done && server_done); ++round) {
    if (!client_done) client_done = SSL_do_handshake(client.get()) == 1;
    move(co, si);
    if (!server_done) server_done = SSL_do_handshake(server.get()) == 1;
    move(so, ci);
  }
  Outcome out;
  out.established = client_done && server_done;
  if (X509* peer = SSL_get0_peer_certificate(client.get())) {
    char cn[256] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, cn, sizeof cn);
    out.peer_cn = cn;
  }
  const unsigned char* selected = nullptr;
  unsigned int length = 0;
  SSL_get0_alpn_selected(client.get(), &selected, &length);
  if (selected != nullptr) out.alpn.assign(reinterpret_cast<const char*>(selected), length);
  return out;
}

class AcmeResolverTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(kem::install_x25519_mlkem768_provider()); }

  void SetUp() override {
    auto challenge = tls::build_acme_challenge_config(resolver_);
    ASSERT_TRUE(challenge);
    serve_acme_validation(**challenge, resolver_);
    auto main = tls::build_tls_server_config(resolver_, nullptr);
    ASSERT_TRUE(main);
    tls::route_acme_validation_hellos(**main, *challenge);
    main_ = *main;
  }

  std::shared_ptr<AcmeCertResolver> resolver_ = std::make_shared<AcmeCertResolver>();
  std::shared_ptr<tls::TlsServerConfig> main_;
};

// Before the first certificate, normal handshakes fail; a deployment takes effect with
// the next handshake, and a second one replaces it without new configurations.
TEST_F(AcmeResolverTest, NormalHandshakesFollowTheDeployedCertificate) {
  EXPECT_FALSE(handshake(main_->native_handle(), "relay.example.org", std::nullopt).established);
  resolver_->deploy(certified("first"));
  Outcome first = handshake(main_->native_handle(), "relay.example.org", std::nullopt);
  ASSERT_TRUE(first.established);
  EXPECT_EQ(first.peer_cn, "first");
  EXPECT_EQ(first.alpn, "");
  resolver_->deploy(certified("renewed"));
  EXPECT_EQ(handshake(main_->native_handle(), std::nullopt, std::nullopt).peer_cn, "renewed");
}

// A validation handshake gets the validation certificate of its SNI name (any letter
// case) with "acme-tls/1" selected; other names, no SNI, or a cleared validation fail,
// and normal handshakes keep the deployed certificate meanwhile.
TEST_F(AcmeResolverTest, ValidationHandshakesGetTheCertificateOfTheirName) {
  resolver_->deploy(certified("deployed"));
  resolver_->set_validation("Relay.Example.org", certified("validation"));
  const std::string acme = "acme-tls/1";

  Outcome validation = handshake(main_->native_handle(), "relay.EXAMPLE.org", acme);
  ASSERT_TRUE(validation.established);
  EXPECT_EQ(validation.peer_cn, "validation");
  EXPECT_EQ(validation.alpn, acme);

  EXPECT_EQ(handshake(main_->native_handle(), "relay.example.org", std::nullopt).peer_cn, "deployed");
  EXPECT_FALSE(handshake(main_->native_handle(), "other.example.org", acme).established);
  EXPECT_FALSE(handshake(main_->native_handle(), std::nullopt, acme).established);

  resolver_->clear_validation("relay.example.org");
  EXPECT_FALSE(handshake(main_->native_handle(), "relay.example.org", acme).established);
  EXPECT_EQ(handshake(main_->native_handle(), "relay.example.org", std::nullopt).peer_cn, "deployed");
}

}  // namespace
}  // namespace morvi::acme
