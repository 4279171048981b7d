// The invite endpoint table, the decoy seed against an independent HKDF, and the QR encoder's
// level choice.
#include <gtest/gtest.h>

#include "base/hex.hpp"
#include "identity/decoy_seed.hpp"
#include "identity/invite_endpoint.hpp"
#include "identity/qr_code.hpp"

namespace morvi::identity {
namespace {

config::ServerConfig config_with(std::optional<std::string> host, std::vector<std::string> domains,
                                 std::optional<std::uint16_t> public_port, bool proxy, std::uint16_t bind_port) {
  config::ServerConfig config;
  config.decoy.host = std::move(host);
  config.acme.domains = std::move(domains);
  config.public_port = public_port;
  config.proxy_protocol = proxy;
  config.bind_addr = SocketAddress::v4({0, 0, 0, 0}, bind_port);
  return config;
}

TEST(InviteEndpoint, Table) {
  struct Case {
    const char* name;
    config::ServerConfig config;
    std::string expected;
  };
  const Case cases[] = {
      {"host normalised, bind port", config_with("  Relay.Example.COM. ", {}, std::nullopt, false, 8443),
       "relay.example.com:8443"},
      {"public port 443 drops the port", config_with("Relay.Example.COM.", {}, 443, false, 8443), "relay.example.com"},
      {"public port wins over the proxy rule", config_with("relay.example.com", {}, 8443, true, 9000),
       "relay.example.com:8443"},
      {"proxy without public port: host alone", config_with("relay.example.com", {}, std::nullopt, true, 9000),
       "relay.example.com"},
      {"bind port 443", config_with("relay.example.com", {}, std::nullopt, false, 443), "relay.example.com"},
      {"first ACME domain", config_with(std::nullopt, {"A.example.net", "b.example.net"}, std::nullopt, false, 8443),
       "a.example.net:8443"},
      {"IPv4 address", config_with("192.0.2.7", {}, std::nullopt, false, 8443), "192.0.2.7:8443"},
      {"IPv6 address goes in brackets", config_with("2001:DB8::1", {}, std::nullopt, false, 8443),
       "[2001:db8::1]:8443"},
      {"IPv6 address already in brackets", config_with("[::1]", {}, 443, false, 8443), "[::1]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto endpoint = invite_endpoint(c.config);
    ASSERT_TRUE(endpoint.ok()) << endpoint.error().message();
    EXPECT_EQ(*endpoint, c.expected);
  }
}

TEST(InviteEndpoint, Failures) {
  auto no_host = invite_endpoint(config_with(std::nullopt, {}, 0, false, 8443));
  ASSERT_FALSE(no_host.ok());
  EXPECT_EQ(no_host.error().message(), kInviteHostMessage);  // the host is checked before the port
  auto dots = invite_endpoint(config_with("...", {}, std::nullopt, false, 8443));
  ASSERT_FALSE(dots.ok());
  EXPECT_EQ(dots.error().message(), kInviteHostMessage);
  auto port_zero = invite_endpoint(config_with("relay.example.com", {}, 0, false, 8443));
  ASSERT_FALSE(port_zero.ok());
  EXPECT_EQ(port_zero.error().message(), "public_port must be between 1 and 65535");
}

// A host that is neither a DNS name nor an IP address cannot stand in a relay address: with a
// path in it the port ended up in the link's path ("wss://relay.example/x:8443/ws"), a link that
// still looked valid. Refused, naming the key and the value as configured.
TEST(InviteEndpoint, HostsThatAreNotANameOrAnAddress) {
  struct Case {
    std::optional<std::string> host;
    std::vector<std::string> domains;
    std::string message;
  };
  const Case cases[] = {
      {"relay.example/x", {}, "[server.decoy] host \"relay.example/x\" is not a DNS name or an IP address"},
      {"Relay.Example:8443", {}, "[server.decoy] host \"Relay.Example:8443\" is not a DNS name or an IP address"},
      {"relay example", {}, "[server.decoy] host \"relay example\" is not a DNS name or an IP address"},
      {"relay_1.example", {}, "[server.decoy] host \"relay_1.example\" is not a DNS name or an IP address"},
      {"[relay.example]", {}, "[server.decoy] host \"[relay.example]\" is not a DNS name or an IP address"},
      {"10.0.0.256", {}, "[server.decoy] host \"10.0.0.256\" is not a DNS name or an IP address"},
      {std::nullopt, {"*.example.net"}, "[server.acme] domains entry \"*.example.net\" is not a DNS name or an IP address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    auto endpoint = invite_endpoint(config_with(c.host, c.domains, std::nullopt, false, 8443));
    ASSERT_FALSE(endpoint.ok()) << *endpoint;
    EXPECT_EQ(endpoint.error().message(), c.message);
  }
}

// With ACME enabled, the invite's host from the domains follows start-up's rule for them, both
// ways: an invite for a name the relay never gets a certificate for ("localhost", upper case, a
// trailing dot, an address) is refused with start-up's message, and names start-up accepts
// but a relay address could not hold ("relay.123") are refused by start-up as well. With ACME
// off the domains give today's normalised invite.
TEST(InviteEndpoint, AcmeDomainsFollowTheStartUpRuleWhileAcmeIsOn) {
  const auto invalid = [](const std::string& domain, const std::string& reason) {
    return "[server.acme] domain \"" + domain + "\" is invalid: " + reason;
  };
  const std::string fqdn = "expected a fully qualified host name such as relay.example.com";
  const std::string lower = "use lowercase letters, digits and hyphens only (no scheme, port or path)";
  const std::string ip = "IP addresses are not supported; use a DNS name";
  const std::string digits = "the last label is all digits, as in an IP address; use a DNS name";
  struct Case {
    std::string domain;
    std::string acme_on;   // the endpoint or the error while ACME is enabled
    std::string acme_off;  // the endpoint or the error while it is not
  };
  const Case cases[] = {
      {"relay.example.org", "relay.example.org:8443", "relay.example.org:8443"},
      {"localhost", invalid("localhost", fqdn), "localhost:8443"},
      {"Relay.Example.ORG.", invalid("Relay.Example.ORG.", lower), "relay.example.org:8443"},
      {"relay.example.org.", invalid("relay.example.org.", lower), "relay.example.org:8443"},
      {"192.0.2.7", invalid("192.0.2.7", ip), "192.0.2.7:8443"},
      {"2001:db8::1", invalid("2001:db8::1", ip), "[2001:db8::1]:8443"},
      {"relay.123", invalid("relay.123", digits),
       "[server.acme] domains entry \"relay.123\" is not a DNS name or an IP address"},
      {"10.0.0.256", invalid("10.0.0.256", digits),
       "[server.acme] domains entry \"10.0.0.256\" is not a DNS name or an IP address"},
  };
  for (const Case& c : cases) {
    for (const bool enabled : {true, false}) {
      SCOPED_TRACE(c.domain + (enabled ? " with ACME on" : " with ACME off"));
      config::ServerConfig config = config_with(std::nullopt, {c.domain, "other.example.org"}, std::nullopt, false, 8443);
      config.acme.enabled = enabled;
      auto endpoint = invite_endpoint(config);
      EXPECT_EQ(endpoint.ok() ? *endpoint : endpoint.error().message(), enabled ? c.acme_on : c.acme_off);
    }
  }
  // A [server.decoy] host is not an ACME domain: it is taken as it is.
  config::ServerConfig decoy_host = config_with("Relay.Example.ORG.", {"localhost"}, std::nullopt, false, 8443);
  decoy_host.acme.enabled = true;
  auto endpoint = invite_endpoint(decoy_host);
  ASSERT_TRUE(endpoint.ok()) << endpoint.error().message();
  EXPECT_EQ(*endpoint, "relay.example.org:8443");
}

// Expected values computed with Python's cryptography HKDF (SHA-256, length 32,
// info b"morvi/decoy-seed/v3", key material bytes(range(32))).
TEST(DecoySeed, MatchesRfc5869Hkdf) {
  RelaySeed seed{};
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i);
  const RelayIdentity identity(seed, {}, 0);
  EXPECT_EQ(to_hex(derive_decoy_seed(identity, std::nullopt)),
            "eb6038c4bda427a790cde6c9a40a19f108b0d46ec5dc25961cf9dcbbecf34b5d");
  EXPECT_EQ(to_hex(derive_decoy_seed(identity, "relay.example.org")),
            "475204698fffa39c939d9a9311cae551e2cec592bcc0dcc5705b1e4839274f65");
  // A salt longer than one hash block is hashed first by HMAC.
  EXPECT_EQ(to_hex(derive_decoy_seed_raw(seed, as_bytes(std::string(100, 'x')))),
            "50fcc9d1af18953ce97a3598ff54d368faa6a867fb0dd0f78fab0e5d2f1d7598");
}

TEST(DecoySeed, HostIsNormalisedFirst) {
  RelaySeed seed{};
  seed.fill(7);
  const RelayIdentity identity(seed, {}, 0);
  EXPECT_EQ(derive_decoy_seed(identity, " Relay.Example.ORG.. "), derive_decoy_seed(identity, "relay.example.org"));
  EXPECT_EQ(derive_decoy_seed(identity, "..."), derive_decoy_seed(identity, std::nullopt));
  EXPECT_NE(derive_decoy_seed(identity, "other.example.org"), derive_decoy_seed(identity, "relay.example.org"));
}

TEST(QrEncoder, SmallestVersionAndRaisedLevel) {
  // Byte-mode capacities of version 1: M 14, Q 11, H 7 bytes. A 14-byte text stays at level
  // M; 11 bytes are raised to Q and 7 bytes to H, all within version 1.
  auto fourteen = encode_qr("abcdefghijklmn");
  ASSERT_TRUE(fourteen.ok());
  EXPECT_EQ(fourteen->code.version(), 1);
  EXPECT_EQ(fourteen->code.size(), 21);
  EXPECT_EQ(fourteen->level, QrLevel::M);
  auto seven = encode_qr("abcdefg");
  ASSERT_TRUE(seven.ok());
  EXPECT_EQ(seven->code.version(), 1);
  EXPECT_EQ(seven->level, QrLevel::H);
  auto eleven = encode_qr("abcdefghijk");
  ASSERT_TRUE(eleven.ok());
  EXPECT_EQ(eleven->level, QrLevel::Q);
  // Version 40 at level M holds 2331 bytes.
  auto too_long = encode_qr(std::string(2332, 'a'));
  ASSERT_FALSE(too_long.ok());
  EXPECT_EQ(too_long.error().message(), "the invite is too long for a QR code");
  auto largest = encode_qr(std::string(2331, 'a'));
  ASSERT_TRUE(largest.ok());
  EXPECT_EQ(largest->code.version(), 40);
}

}  // namespace
}  // namespace morvi::identity
