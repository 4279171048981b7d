// The server configuration over in-memory handshakes against an OpenSSL client: versions,
// groups, tickets and resumption, the exporter, the ACME validation switch, and an SSL_CTX
// per library context.

#include "tls/tls_server_config.hpp"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kem/x25519_mlkem768.hpp"
#include "tests/tls/cert_files.hpp"
#include "tests/tls/fixed_resolver.hpp"
#include "tests/tls/loopback_handshake.hpp"

namespace morvi::tls {
namespace {


std::string peer_cn(SSL* client) {
  X509* cert = SSL_get0_peer_certificate(client);
  if (cert == nullptr) return "";
  char buf[256];
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, buf, sizeof buf);
  return buf;
}

class TlsServerConfigTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(kem::install_x25519_mlkem768_provider()); }

  std::shared_ptr<TlsServerConfig> make(bool tickets) {
    std::shared_ptr<TicketKeys> ticketer;
    if (tickets) ticketer = *TicketKeys::create();
    auto config = build_tls_server_config(std::make_shared<testing::FixedResolver>(testing::OwnedKey::ec(), "main"), ticketer);
    EXPECT_TRUE(config);
    return *config;
  }
};

// Client tickets arrive after the handshake: one read drives them in.
int count_tickets(SSL* client) {
  unsigned char byte;
  SSL_read(client, &byte, 1);
  return static_cast<int>(reinterpret_cast<std::intptr_t>(SSL_get_app_data(client)));
}

SslCtxPtr ticket_counting_client(const char* groups) {
  SslCtxPtr ctx = testing::make_client_ctx(groups);
  SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(ctx.get(), [](SSL* ssl, SSL_SESSION*) {
    auto n = reinterpret_cast<std::intptr_t>(SSL_get_app_data(ssl));
    SSL_set_app_data(ssl, reinterpret_cast<void*>(n + 1));
    return 0;
  });
  return ctx;
}

// Each group a client may offer: the four of the server list are taken, others refused. An
// OpenSSL client sends one share, for the first group of its list: a share the server can
// use is answered; without one the retry asks for the server's first group the client has.
TEST_F(TlsServerConfigTest, NegotiatesOnlyTheFourGroups) {
  auto config = make(true);
  struct Case {
    const char* client_groups;
    bool ok;
    const char* negotiated;
  };
  for (const Case& c : {Case{"X25519MLKEM768:X25519", true, "X25519MLKEM768"}, Case{"X25519", true, "x25519"},
                        Case{"P-256", true, "secp256r1"}, Case{"P-384", true, "secp384r1"},
                        Case{"X25519:X25519MLKEM768", true, "x25519"},
                        Case{"P-521:X25519MLKEM768:X25519", true, "X25519MLKEM768"},
                        Case{"X448:P-384:X25519", true, "x25519"},
                        Case{"P-521", false, ""}, Case{"X448", false, ""}, Case{"ffdhe2048", false, ""}}) {
    SslCtxPtr client = testing::make_client_ctx(c.client_groups);
    ASSERT_TRUE(client) << c.client_groups;
    auto h = testing::run_handshake(client.get(), config->native_handle());
    EXPECT_EQ(h.client_done && h.server_done, c.ok) << c.client_groups;
    if (c.ok) {
      EXPECT_EQ(negotiated_group_name(h.server.get()), c.negotiated);
      EXPECT_STREQ(SSL_get_version(h.server.get()), "TLSv1.3");
    }
  }
}

// A TLS 1.2 client is refused (protocol_version alert).
TEST_F(TlsServerConfigTest, RefusesTls12) {
  auto config = make(true);
  SslCtxPtr client = testing::make_client_ctx("X25519", TLS1_2_VERSION);
  auto h = testing::run_handshake(client.get(), config->native_handle());
  EXPECT_FALSE(h.server_done);
  EXPECT_EQ(h.server_alert, SSL_AD_PROTOCOL_VERSION);
}

// The three suites are accepted; the client's choice among them is honoured.
TEST_F(TlsServerConfigTest, AcceptsTheThreeSuites) {
  auto config = make(true);
  for (const char* suite : {"TLS_AES_256_GCM_SHA384", "TLS_AES_128_GCM_SHA256", "TLS_CHACHA20_POLY1305_SHA256"}) {
    SslCtxPtr client = testing::make_client_ctx("X25519");
    SSL_CTX_set_ciphersuites(client.get(), suite);
    auto h = testing::run_handshake(client.get(), config->native_handle());
    ASSERT_TRUE(h.server_done) << suite;
    EXPECT_STREQ(SSL_CIPHER_get_name(SSL_get_current_cipher(h.server.get())), suite);
  }
  SslCtxPtr client = testing::make_client_ctx("X25519");
  SSL_CTX_set_ciphersuites(client.get(), "TLS_AES_128_CCM_SHA256");
  EXPECT_FALSE(testing::run_handshake(client.get(), config->native_handle()).server_done);
}

// Two tickets per full handshake, and one of them resumes; none with tickets off, and a
// full handshake every time.
TEST_F(TlsServerConfigTest, TicketsAndResumption) {
  for (bool tickets : {true, false}) {
    auto config = make(tickets);
    SslCtxPtr client = ticket_counting_client("X25519");
    auto first = testing::run_handshake(client.get(), config->native_handle());
    ASSERT_TRUE(first.server_done);
    EXPECT_EQ(count_tickets(first.client.get()), tickets ? 2 : 0);
    SSL_SESSION* session = SSL_get1_session(first.client.get());
    SSL_CTX_set_session_cache_mode(client.get(), SSL_SESS_CACHE_OFF);
    auto second = testing::run_handshake(client.get(), config->native_handle(), {}, session);
    SSL_SESSION_free(session);
    const bool resumed = second.server_done && SSL_session_reused(second.server.get()) == 1;
    EXPECT_EQ(resumed, tickets) << "tickets " << tickets;
  }
}

// Both ends derive the same 32-byte binding; a connection without a session cannot.
TEST_F(TlsServerConfigTest, ExporterGivesTheSameBindingOnBothEnds) {
  auto config = make(true);
  SslCtxPtr client = testing::make_client_ctx("X25519MLKEM768");
  auto h = testing::run_handshake(client.get(), config->native_handle());
  ASSERT_TRUE(h.server_done);
  auto server_binding = export_connection_binding(h.server.get());
  ASSERT_TRUE(server_binding);
  unsigned char client_binding[32];
  const char label[] = "EXPORTER-morvi-conn-auth-v1";
  ASSERT_EQ(SSL_export_keying_material(h.client.get(), client_binding, 32, label, std::strlen(label), nullptr, 0, 1), 1);
  EXPECT_EQ(std::memcmp(server_binding->data(), client_binding, 32), 0);

  SslPtr fresh(SSL_new(config->native_handle()));
  auto none = export_connection_binding(fresh.get());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message().rfind("TLS exporter failed: ", 0), 0u);
}

// A ClientHello offering exactly "acme-tls/1" gets the challenge configuration (its own
// certificate, no ticket); offering it among others, or nothing, gets the main one.
TEST_F(TlsServerConfigTest, AcmeValidationHellosSwitchConfiguration) {
  auto config = make(true);
  auto challenge = build_acme_challenge_config(std::make_shared<testing::FixedResolver>(testing::OwnedKey::ec(), "challenge"));
  ASSERT_TRUE(challenge);
  route_acme_validation_hellos(*config, *challenge);
  struct Case {
    std::string alpn;  // wire form
    const char* cn;
    int tickets;
  };
  const std::string acme = std::string("\x0a") + "acme-tls/1";
  const std::string http = std::string("\x08") + "http/1.1";
  for (const Case& c : {Case{acme, "challenge", 0}, Case{acme + http, "main", 2}, Case{http, "main", 2},
                        Case{"", "main", 2}}) {
    SslCtxPtr client = ticket_counting_client("X25519");
    if (!c.alpn.empty()) {
      SSL_CTX_set_alpn_protos(client.get(), reinterpret_cast<const unsigned char*>(c.alpn.data()),
                              static_cast<unsigned>(c.alpn.size()));
    }
    auto h = testing::run_handshake(client.get(), config->native_handle());
    ASSERT_TRUE(h.server_done) << c.cn;
    EXPECT_EQ(peer_cn(h.client.get()), c.cn);
    EXPECT_EQ(is_acme_validation_connection(h.server.get()), std::string(c.cn) == "challenge");
    EXPECT_EQ(count_tickets(h.client.get()), c.tickets) << c.cn;
  }
}

// Bytes waiting in a memory BIO, moved into another.
void pump(BIO* from, BIO* to) {
  std::vector<unsigned char> bytes(static_cast<std::size_t>(BIO_ctrl_pending(from)));
  if (bytes.empty()) return;
  BIO_read(from, bytes.data(), static_cast<int>(bytes.size()));
  BIO_write(to, bytes.data(), static_cast<int>(bytes.size()));
}

// A client connection over memory BIOs that sends `early` as 0-RTT data with `session` before
// its handshake with a server connection of `server_ctx` goes on. The client's BIOs are
// reached through the SSLs.
struct EarlyDataExchange {
  SslPtr client;
  SslPtr server;
  bool early_sent = false;
  bool client_done = false;
  bool server_done = false;

  EarlyDataExchange(SSL_CTX* client_ctx, SSL_CTX* server_ctx, SSL_SESSION* session, const std::string& early)
      : client(SSL_new(client_ctx)), server(SSL_new(server_ctx)) {
    SSL_set_bio(client.get(), BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem()));
    SSL_set_bio(server.get(), BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem()));
    SSL_set_connect_state(client.get());
    SSL_set_accept_state(server.get());
    SSL_set_session(client.get(), session);
    std::size_t written = 0;
    early_sent = SSL_write_early_data(client.get(), early.data(), early.size(), &written) == 1 &&
                 written == early.size();
    for (int round = 0; round < 16 && !(client_done && server_done); ++round) {
      to_server();
      if (!server_done) server_done = step(server.get());
      to_client();
      if (!client_done) client_done = step(client.get());
    }
    to_server();
  }
  void to_server() { pump(SSL_get_wbio(client.get()), SSL_get_rbio(server.get())); }
  void to_client() { pump(SSL_get_wbio(server.get()), SSL_get_rbio(client.get())); }
  static bool step(SSL* ssl) { return SSL_do_handshake(ssl) == 1; }

  // What the server reads after the handshake, once the client has written `text`.
  std::string server_reads_after(const std::string& text) {
    SSL_write(client.get(), text.data(), static_cast<int>(text.size()));
    to_server();
    std::string out;
    char buffer[4096];
    for (int n; (n = SSL_read(server.get(), buffer, sizeof buffer)) > 0;) {
      out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
  }
};

// A ticket from another server on the same name that allows 0-RTT (16384 bytes of it): the
// client's session after one handshake with that server.
SSL_SESSION* session_allowing_early_data(SSL_CTX* client_ctx, const char* groups) {
  SslCtxPtr other = testing::make_server_ctx(groups);
  SSL_CTX_set_num_tickets(other.get(), 1);
  SSL_CTX_set_max_early_data(other.get(), kRejectedEarlyDataLimit);
  auto h = testing::run_handshake(client_ctx, other.get());
  if (!h.server_done) return nullptr;
  count_tickets(h.client.get());
  // Closed cleanly: a connection freed without close_notify makes its session unresumable.
  SSL_shutdown(h.client.get());
  return SSL_get1_session(h.client.get());
}

// The server refuses 0-RTT without failing the handshake: a client that resumes with another
// server's ticket and sends early data (as much as that ticket allowed, or a little; with a
// retry request between its two hellos; on a slot of its own library context) completes a
// full handshake with the early data rejected, and the server reads only what the client
// sent after it. Each connection, also one switched to the ACME configuration, carries the
// limits; and the server's own tickets allow no early data.
TEST_F(TlsServerConfigTest, EarlyDataIsSkippedAndTheHandshakeFallsBackToOneRoundTrip) {
  auto contexts = LibraryContexts::create(2);
  ASSERT_TRUE(contexts);
  ASSERT_TRUE(contexts->load_providers());
  auto config = build_tls_server_config(std::make_shared<testing::FixedResolver>(), *TicketKeys::create(), contexts);
  ASSERT_TRUE(config);
  const struct {
    const char* name;
    const char* client_groups;
    std::size_t slot;
    std::size_t early_bytes;
  } cases[] = {
      {"a request's worth", "X25519", 0, 60},
      {"all the ticket allowed", "X25519", 0, kRejectedEarlyDataLimit},
      {"after a retry request", "P-521:X25519", 0, 2000},
      {"own library context", "X25519MLKEM768:X25519", 1, kRejectedEarlyDataLimit},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SslCtxPtr client = ticket_counting_client(c.client_groups);
    SSL_SESSION* session = session_allowing_early_data(client.get(), c.client_groups);
    ASSERT_NE(session, nullptr);
    ASSERT_EQ(SSL_SESSION_get_max_early_data(session), kRejectedEarlyDataLimit);
    SSL_CTX_set_session_cache_mode(client.get(), SSL_SESS_CACHE_OFF);
    const std::string early(c.early_bytes, 'E');
    EarlyDataExchange x(client.get(), (*config)->native_handle(c.slot), session, early);
    SSL_SESSION_free(session);
    ASSERT_TRUE(x.early_sent);
    EXPECT_TRUE(x.server_done);
    EXPECT_TRUE(x.client_done);
    EXPECT_EQ(SSL_get_early_data_status(x.client.get()), SSL_EARLY_DATA_REJECTED);
    EXPECT_EQ(SSL_session_reused(x.server.get()), 0);
    EXPECT_EQ(x.server_reads_after("GET / HTTP/1.1\r\n\r\n"), "GET / HTTP/1.1\r\n\r\n");
  }

  auto challenge = build_acme_challenge_config(std::make_shared<testing::FixedResolver>(), contexts);
  ASSERT_TRUE(challenge);
  route_acme_validation_hellos(**config, *challenge);
  const std::string acme = std::string("\x0a") + "acme-tls/1";
  for (const bool validation : {false, true}) {
    SCOPED_TRACE(validation ? "ACME validation" : "main");
    SslCtxPtr client = ticket_counting_client("X25519");
    if (validation) {
      SSL_CTX_set_alpn_protos(client.get(), reinterpret_cast<const unsigned char*>(acme.data()),
                              static_cast<unsigned>(acme.size()));
    }
    auto h = testing::run_handshake(client.get(), (*config)->native_handle(1));
    ASSERT_TRUE(h.server_done);
    EXPECT_EQ(is_acme_validation_connection(h.server.get()), validation);
    EXPECT_EQ(SSL_get_max_early_data(h.server.get()), 0u);
    EXPECT_EQ(SSL_get_recv_max_early_data(h.server.get()), kRejectedEarlyDataLimit);
    if (!validation) {
      EXPECT_EQ(count_tickets(h.client.get()), 2);
      SSL_SESSION* own = SSL_get1_session(h.client.get());
      EXPECT_EQ(SSL_SESSION_get_max_early_data(own), 0u);
      SSL_SESSION_free(own);
    }
  }
}

// A resolver whose certificate the test replaces, as a reload does.
class SwappableResolver final : public CertResolver {
 public:
  explicit SwappableResolver(const std::string& cn) { swap(cn); }
  void swap(const std::string& cn) {
    const testing::OwnedKey key = testing::OwnedKey::ec();
    auto cert = testing::make_cert(key, cn);
    X509_up_ref(cert.get());
    EVP_PKEY_up_ref(key.key.get());
    std::lock_guard lock(mutex_);
    key_ = std::make_shared<CertifiedKey>(cert.get(), sk_X509_new_null(), key.key.get());
  }
  std::shared_ptr<const CertifiedKey> resolve() const override {
    std::lock_guard lock(mutex_);
    return key_;
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const CertifiedKey> key_;
};

// With a library context per slot, every slot's SSL_CTX serves the hybrid group, the current
// certificate (also after a replacement) and tickets that resume on any other slot; an ACME
// validation hello stays in its slot and gets the challenge certificate.
TEST_F(TlsServerConfigTest, EverySlotOfItsOwnContextServesAlike) {
  constexpr std::size_t kSlots = 3;
  auto contexts = LibraryContexts::create(kSlots);
  ASSERT_TRUE(contexts);
  ASSERT_TRUE(contexts->load_providers());
  auto resolver = std::make_shared<SwappableResolver>("first");
  auto config = build_tls_server_config(resolver, *TicketKeys::create(), contexts);
  ASSERT_TRUE(config);
  auto challenge = build_acme_challenge_config(
      std::make_shared<testing::FixedResolver>(testing::OwnedKey::ec(), "challenge"), contexts);
  ASSERT_TRUE(challenge);
  route_acme_validation_hellos(**config, *challenge);
  ASSERT_EQ((*config)->native_handles().size(), kSlots);

  for (const char* cn : {"first", "second"}) {
    if (std::string(cn) == "second") resolver->swap("second");
    for (std::size_t slot = 0; slot < kSlots; ++slot) {
      SCOPED_TRACE(std::string(cn) + " on slot " + std::to_string(slot));
      SslCtxPtr client = ticket_counting_client("X25519MLKEM768");
      auto h = testing::run_handshake(client.get(), (*config)->native_handle(slot));
      ASSERT_TRUE(h.server_done);
      EXPECT_EQ(negotiated_group_name(h.server.get()), "X25519MLKEM768");
      EXPECT_EQ(peer_cn(h.client.get()), cn);
      EXPECT_EQ(count_tickets(h.client.get()), 2);

      SSL_SESSION* session = SSL_get1_session(h.client.get());
      SSL_CTX_set_session_cache_mode(client.get(), SSL_SESS_CACHE_OFF);
      auto resumed = testing::run_handshake(client.get(), (*config)->native_handle((slot + 1) % kSlots), {}, session);
      SSL_SESSION_free(session);
      ASSERT_TRUE(resumed.server_done);
      EXPECT_EQ(SSL_session_reused(resumed.server.get()), 1);
    }
  }

  const std::string acme = std::string("\x0a") + "acme-tls/1";
  for (std::size_t slot = 0; slot < kSlots; ++slot) {
    SslCtxPtr client = testing::make_client_ctx("X25519");
    SSL_CTX_set_alpn_protos(client.get(), reinterpret_cast<const unsigned char*>(acme.data()),
                            static_cast<unsigned>(acme.size()));
    auto h = testing::run_handshake(client.get(), (*config)->native_handle(slot));
    ASSERT_TRUE(h.server_done) << slot;
    EXPECT_EQ(peer_cn(h.client.get()), "challenge");
    EXPECT_EQ(SSL_get_SSL_CTX(h.server.get()), (*challenge)->native_handle(slot));
  }
}

// The calling thread's slot picks its SSL_CTX; a slot beyond the configuration's gets the last.
TEST_F(TlsServerConfigTest, AThreadTakesTheSslCtxOfItsSlot) {
  auto contexts = LibraryContexts::create(2);
  ASSERT_TRUE(contexts);
  ASSERT_TRUE(contexts->load_providers());
  auto config = build_tls_server_config(std::make_shared<testing::FixedResolver>(), nullptr, contexts);
  ASSERT_TRUE(config);
  std::vector<SSL_CTX*> seen;
  std::thread([&] {
    seen.push_back((*config)->native_handle_for_thread());  // unbound: slot 0
    bind_thread_to_library_slot(1);
    seen.push_back((*config)->native_handle_for_thread());
    bind_thread_to_library_slot(7);
    seen.push_back((*config)->native_handle_for_thread());
  }).join();
  EXPECT_EQ(seen, (std::vector<SSL_CTX*>{(*config)->native_handle(0), (*config)->native_handle(1),
                                         (*config)->native_handle(1)}));
  EXPECT_NE((*config)->native_handle(0), (*config)->native_handle(1));
}

TEST(IsAcmeValidationAlpn, ExactlyOneAcmeProtocol) {
  auto body = [](std::string names) {
    std::string out;
    out.push_back(static_cast<char>(names.size() >> 8));
    out.push_back(static_cast<char>(names.size() & 0xFF));
    return out + names;
  };
  auto check = [](const std::string& b) { return is_acme_validation_alpn(as_bytes(b)); };
  EXPECT_TRUE(check(body("\x0a" "acme-tls/1")));
  EXPECT_FALSE(check(body("\x0a" "acme-tls/1" "\x08" "http/1.1")));
  EXPECT_FALSE(check(body("\x08" "http/1.1" "\x0a" "acme-tls/1")));
  EXPECT_FALSE(check(body("\x0a" "acme-tls/2")));
  EXPECT_FALSE(check(body("\x09" "acme-tls/")));
  EXPECT_FALSE(check(body("\x0b" "acme-tls/1")));  // name longer than the list
  EXPECT_FALSE(check(std::string("\x00\x0c", 2) + "\x0a" "acme-tls/1"));  // list length too long
  EXPECT_FALSE(check(""));
  EXPECT_FALSE(check(body("")));
}

// Keys rotate after 6 hours; the previous key still opens (and renews) tickets until it is
// two lifetimes old.
TEST(TicketKeys, RotateAndExpire) {
  auto keys = *TicketKeys::create();
  const auto t0 = std::chrono::steady_clock::now();
  const TicketKeys::Key first = keys->current_for_sealing(t0);
  TicketKeys::Key found;
  EXPECT_EQ(keys->find(first.name, found, t0 + kTicketKeyLifetime - std::chrono::seconds(1)),
            TicketKeys::Match::Current);
  const TicketKeys::Key second = keys->current_for_sealing(t0 + kTicketKeyLifetime);
  EXPECT_NE(second.name, first.name);
  EXPECT_EQ(keys->find(first.name, found, t0 + kTicketKeyLifetime), TicketKeys::Match::Previous);
  EXPECT_EQ(found.aes_key, first.aes_key);
  EXPECT_EQ(keys->find(second.name, found, t0 + kTicketKeyLifetime), TicketKeys::Match::Current);
  EXPECT_EQ(keys->find(first.name, found, t0 + 2 * kTicketKeyLifetime), TicketKeys::Match::None);
  ByteArray<16> unknown{};
  EXPECT_EQ(keys->find(unknown, found, t0), TicketKeys::Match::None);
}

}  // namespace
}  // namespace morvi::tls
