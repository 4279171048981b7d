// Which certificate source the configuration selects, and the ACME settings checks.
#include "config/tls_mode.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace morvi::config {
namespace {

// Checks which certificate source validate_tls_settings picks, and which ACME settings
// validate_acme_config and normalize_acme_contact let through. A test builds a ServerConfig,
// changes a few fields and compares the outcome with the exact message text. refusal and the check
// lambda turn success into a marker string, so one comparison covers both outcomes. Inputs that
// break two rules at once fix the order in which the rules are applied.
const std::string kNoTls =
    "no TLS configured. Add [server.acme] (automatic Let's Encrypt certificates) or [server.tls] (static "
    "certificate) to the config file. To run without TLS for local development, pass --no-tls explicitly.";
const std::string kTogether =
    "[server.tls] cert_path and key_path go together: set both for a static certificate, or neither when "
    "[server.acme] provides the certificate";

// The smallest ACME setup that passes; cache_dir and contacts keep their defaults, which therefore
// have to be valid too.
ServerConfig acme_config() {
  ServerConfig c;
  c.acme.enabled = true;
  c.acme.domains = {"relay.example.com"};
  return c;
}

std::string refusal(const ServerConfig& c) {
  const auto mode = validate_tls_settings(c);
  return mode.ok() ? "<accepted>" : mode.error().message();
}

TEST(TlsMode, HandshakeTimeoutIsCheckedFirst) {
  // Both values lie just outside 1 to 120. Plaintext on loopback is otherwise accepted, so the
  // refusal shows that the timeout is checked in this mode as well.
  for (std::uint64_t secs : {0u, 121u}) {
    ServerConfig c;
    c.tls_handshake_timeout_secs = secs;
    c.no_tls = true;
    c.bind_addr = *SocketAddress::parse("127.0.0.1:1");
    EXPECT_EQ(refusal(c), "tls_handshake_timeout_secs must be between 1 and 120");
  }
  // Accepted values need a certificate source, since a default config would be refused for having
  // no TLS.
  for (std::uint64_t secs : {1u, 120u}) {
    ServerConfig c = acme_config();
    c.tls_handshake_timeout_secs = secs;
    EXPECT_TRUE(validate_tls_settings(c).ok());
  }
}

TEST(TlsMode, NoTlsNeedsLoopbackOrTheInsecureFlag) {
  for (const char* bind : {"127.0.0.5:9", "[::1]:8443", "[::ffff:127.0.0.1]:1"}) {
    ServerConfig c;
    c.no_tls = true;
    c.bind_addr = *SocketAddress::parse(bind);
    const auto mode = validate_tls_settings(c);
    ASSERT_TRUE(mode.ok()) << bind;
    EXPECT_TRUE(std::holds_alternative<TlsMode::NoTls>(mode->value));
  }
  for (const char* bind : {"0.0.0.0:8443", "[::]:8443"}) {
    ServerConfig c;
    c.no_tls = true;
    c.bind_addr = *SocketAddress::parse(bind);
    EXPECT_EQ(refusal(c), std::string("--no-tls with non-loopback bind address ") + bind +
                              ": refusing to serve plaintext (including circuit tokens) on the network. --no-tls is "
                              "for local development only: bind 127.0.0.1 / ::1, configure TLS, or, if you really "
                              "mean it, add --insecure-public-plaintext.");
    c.insecure_public_plaintext = true;
    EXPECT_TRUE(validate_tls_settings(c).ok());
  }
}

TEST(TlsMode, CertificateSourceTable) {
  ServerConfig none;
  EXPECT_EQ(refusal(none), kNoTls);
  ServerConfig empty_tls;
  // A [server.tls] section without paths gives the same result as no section at all.
  empty_tls.tls = TlsConfig{};
  EXPECT_EQ(refusal(empty_tls), kNoTls);

  ServerConfig key_only;
  key_only.tls = TlsConfig{std::nullopt, "k.pem", true};
  EXPECT_EQ(refusal(key_only), kTogether);
  // Half a pair is refused even with ACME enabled, and with the pairing message rather than the
  // one for two sources, so pairing is checked first.
  ServerConfig key_only_acme = acme_config();
  key_only_acme.tls = key_only.tls;
  EXPECT_EQ(refusal(key_only_acme), kTogether);

  ServerConfig both;
  both.tls = TlsConfig{"c.pem", "k.pem", true};
  const auto mode = validate_tls_settings(both);
  ASSERT_TRUE(mode.ok());
  EXPECT_EQ(mode->value, (TlsMode{TlsMode::Static{"c.pem", "k.pem"}}.value));

  ServerConfig both_acme = acme_config();
  both_acme.tls = both.tls;
  EXPECT_EQ(refusal(both_acme),
            "both [server.tls] (static certificate) and [server.acme] (automatic certificates) are configured. Keep "
            "exactly one; the server will not guess which certificate to serve.");

  ServerConfig tickets_off = acme_config();
  // Only the paths make the section compete with ACME: without them it may still carry its third
  // field.
  tickets_off.tls = TlsConfig{std::nullopt, std::nullopt, false};
  const auto acme = validate_tls_settings(tickets_off);
  ASSERT_TRUE(acme.ok());
  ASSERT_TRUE(std::holds_alternative<TlsMode::Acme>(acme->value));
  EXPECT_EQ(std::get<TlsMode::Acme>(acme->value).config, tickets_off.acme);
}

TEST(AcmeChecks, DomainsCacheDirAndContactsInOrder) {
  // Starts each time from a fresh valid AcmeConfig and calls the ACME check directly, so no
  // certificate-source rule can interfere.
  const auto check = [](const std::function<void(AcmeConfig&)>& change) {
    AcmeConfig a = acme_config().acme;
    change(a);
    const Status s = validate_acme_config(a);
    return s.ok() ? std::string("<accepted>") : s.error().message();
  };
  const std::string wildcard = "wildcards cannot be issued with TLS-ALPN-01";
  const std::string ip = "IP addresses are not supported; use a DNS name";
  const std::string fqdn = "expected a fully qualified host name such as relay.example.com";
  const std::string lower = "use lowercase letters, digits and hyphens only (no scheme, port or path)";
  const std::string digits = "the last label is all digits, as in an IP address; use a DNS name";
  const auto domain = [](const std::string& d, const std::string& reason) {
    return "[server.acme] domain \"" + d + "\" is invalid: " + reason;
  };
  EXPECT_EQ(check([](auto& a) { a.domains.clear(); a.cache_dir = "rel"; }),
            "[server.acme] is enabled but `domains` is empty; list at least one host name");
  // Lengths sit at the DNS limits. A 64-character label is one over 63 and gets the character
  // message, while 250 + 4 = 254 characters exceeds the 253 allowed for a name and gets the
  // host-name message, so total length is tested before the labels.
  const std::pair<std::string, std::string> domains[] = {
      {"*.example.com", wildcard}, {"192.0.2.1", ip}, {"::1", ip}, {"localhost", fqdn},
      {"Relay.example.com", lower}, {"relay.example.com.", lower}, {"relay.example.com:443", lower},
      {"https://relay.example.com", lower}, {"-a.example.com", lower}, {"a..example.com", lower},
      {std::string(64, 'a') + ".com", lower}, {std::string(250, 'a') + ".com", fqdn},
      // No DNS name ends in digits only: a numeric top label, and dotted quads that are no address.
      {"relay.123", digits}, {"10.0.0.256", digits}, {"1.2.3.4.5", digits}, {"01.2.3.4", digits},
  };
  for (const auto& entry : domains) {
    EXPECT_EQ(check([&](auto& a) { a.domains = {entry.first}; }), domain(entry.first, entry.second)) << entry.first;
  }
  EXPECT_EQ(check([](auto& a) { a.domains = {std::string(63, 'a') + ".example.com", "x-1.b2.example"}; }), "<accepted>");
  // The all-digits rule looks at the last label alone: 123 passes in front, and c0m or x-1 pass at
  // the end because they hold other characters.
  EXPECT_EQ(check([](auto& a) { a.domains = {"relay.example.c0m", "123.example.com", "relay.x-1"}; }), "<accepted>");
  // Checking stops at the first bad entry, so the wildcard after it goes unreported.
  EXPECT_EQ(check([](auto& a) { a.domains = {"ok.example.com", "bad", "*.x.com"}; }), domain("bad", fqdn));
  EXPECT_EQ(check([](auto& a) { a.domains = {"bad"}; a.cache_dir = ""; }), domain("bad", fqdn));
  const std::string cache =
      " must be an absolute path (a relative path depends on the working directory and can silently lose the "
      "account key)";
  // The bad contact stays unreported because cache_dir is checked before contacts.
  EXPECT_EQ(check([](auto& a) { a.cache_dir = "var/acme"; a.contacts = {"x"}; }),
            "[server.acme] cache_dir \"var/acme\"" + cache);
  EXPECT_EQ(check([](auto& a) { a.cache_dir = ""; }), "[server.acme] cache_dir \"\"" + cache);
  EXPECT_EQ(check([](auto& a) { a.contacts = {"ops@example.com", "nobody"}; }),
            "[server.acme] contact \"nobody\" is not an email address");
}

TEST(AcmeChecks, DisabledAcmeIsNotExamined) {
  ServerConfig c;
  c.tls = TlsConfig{"c", "k", true};
  c.acme.domains = {"*bad*"};
  c.acme.cache_dir = "relative";
  c.acme.contacts = {"nope"};
  EXPECT_TRUE(validate_tls_settings(c).ok());
}

TEST(AcmeContacts, Normalization) {
  // Trimming covers Unicode spaces such as U+3000 and U+00A0, the prefix is added only when
  // missing, and a second @ is tolerated.
  const std::pair<std::string, std::string> accepted[] = {
      {"  mailto:ops@example.com \t", "mailto:ops@example.com"},
      {"ops@example.com", "mailto:ops@example.com"},
      {"\u3000a@@b\u00a0", "mailto:a@@b"},
  };
  for (const auto& [entry, expected] : accepted) {
    const auto contact = normalize_acme_contact(entry);
    ASSERT_TRUE(contact.ok()) << entry;
    EXPECT_EQ(*contact, expected);
  }
  // The message quotes the entry after trimming but with its prefix kept, as the blank mailto
  // entry shows. The prefix is matched by case and removed once, and a space inside the address,
  // U+2003 included, is refused.
  const std::pair<std::string, std::string> refused[] = {
      {"MAILTO:ops@example.com", "\"MAILTO:ops@example.com\""},
      {" mailto: ", "\"mailto:\""},
      {"mailto:mailto:a@b", "\"mailto:mailto:a@b\""},
      {"a b@example.com", "\"a b@example.com\""},
      {"a\u2003b@example.com", "\"a\u2003b@example.com\""},
      {"ops.example.com", "\"ops.example.com\""},
      {"", "\"\""},
  };
  for (const auto& [entry, shown] : refused) {
    const auto contact = normalize_acme_contact(entry);
    ASSERT_FALSE(contact.ok()) << entry;
    EXPECT_EQ(contact.error().message(), "[server.acme] contact " + shown + " is not an email address");
  }
  const auto list = normalize_acme_contacts({"a@b", " mailto:c@d "});
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(*list, (std::vector<std::string>{"mailto:a@b", "mailto:c@d"}));
  // Having no contacts is valid and gives an empty list rather than an error.
  EXPECT_TRUE(normalize_acme_contacts({})->empty());
}

}  // namespace
}  // namespace morvi::config
