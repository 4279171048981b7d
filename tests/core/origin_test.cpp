// Origin forms: the lenient normalize_origin, the strict canonical_origin and the URI reader
// under them. Expected values are written by hand from the origin rules.
#include <gtest/gtest.h>

#include "core/origin.hpp"
#include "core/uri.hpp"

namespace morvi::core {
namespace {

struct OriginCase {
  const char* input;
  const char* expected;  // nullptr: refused
};

TEST(NormalizeOrigin, Table) {
  const OriginCase cases[] = {
      {"ws://127.0.0.1:18443", "ws://127.0.0.1:18443"},
      {"  WS://LocalHost/some/Path?q=1  ", "ws://localhost:80"},
      {"wss://example.com", "wss://example.com:443"},
      {"https://example.com:8443/x", "https://example.com:8443"},
      {"http://Example.COM", "http://example.com:80"},
      {"ws://user:pw@host.example:9000/", "ws://host.example:9000"},  // user information dropped
      {"ws://[::1]:18443", "ws://[::1]:18443"},                        // brackets kept
      {"ws://[0:0:0:0:0:0:0:1]", "ws://[0:0:0:0:0:0:0:1]:80"},       // no rewriting here
      {"ws://host.:1", "ws://host.:1"},                                // trailing dot stays
      {"ws://host:", "ws://host:80"},
      {"ws://host:99999", "ws://host:80"},   // not a valid port: the default
      {"ws://host:0080", "ws://host:80"},
      {"ws://host#frag", "ws://host:80"},
      {"\xC2\xA0ws://host\xE3\x80\x80", "ws://host:80"},  // Unicode white space trimmed
      {"\t\r\nws://h:1\n", "ws://h:1"},
      {"ftp://example.com", nullptr},
      {"example.com:80", nullptr},   // "example.com" is read as a scheme: not one of ours
      {"//example.com", nullptr},    // no scheme
      {"localhost", nullptr},
      {"ws:/path", nullptr},         // no authority
      {"ws://", nullptr},            // empty host
      {"ws://:80", nullptr},
      {"ws://user@", nullptr},
      {"ws://ho st", nullptr},
      {"ws://h\xC3\xA9", nullptr},   // non-ASCII is not URI text
      {"ws://host:8a", nullptr},
      {"ws://[::1", nullptr},
      {"ws://[zz]", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    const auto got = normalize_origin(c.input);
    if (c.expected == nullptr) {
      EXPECT_FALSE(got) << c.input << " gave " << got.value_or("");
    } else {
      ASSERT_TRUE(got) << c.input;
      EXPECT_EQ(*got, c.expected) << c.input;
    }
  }
}

TEST(CanonicalOrigin, Table) {
  const OriginCase cases[] = {
      {"wss://relay.example.com", "wss://relay.example.com:443"},
      {" WSS://Relay.Example.com./ws ", "wss://relay.example.com:443"},  // one trailing dot removed
      {"wss://relay.example.com..", nullptr},                             // two fail
      {"wss://.", nullptr},
      {"ws://relay:8080/x?y#z", "ws://relay:8080"},
      {"https://[2001:0DB8:0000:0000:0000:0000:0000:0001]:8443", "https://[2001:db8::1]:8443"},
      {"wss://[::ffff:192.0.2.1]", "wss://[::ffff:192.0.2.1]:443"},
      {"wss://[v1.abc]", nullptr},               // an IP literal that is not an address
      {"wss://192.0.2.1:443", "wss://192.0.2.1:443"},
      {"wss://192.0.2.1.", "wss://192.0.2.1:443"},
      {"wss://user@relay.example.com", nullptr},  // user information refused
      {"wss://@relay.example.com", nullptr},
      {"wss://relay.example.com:", "wss://relay.example.com:443"},
      {"wss://relay.example.com:65535", "wss://relay.example.com:65535"},
      {"wss://relay.example.com:65536", nullptr},  // an explicit port must be a port
      {"wss://r\xC3\xA9lay.example.com", nullptr},  // non-ASCII
      {"wss://relay.example.com/\xC3\xA9", nullptr},
      {"\xC2\xA0wss://relay", "wss://relay:443"},  // Unicode space trimmed before the ASCII test
      {"wss:relay", nullptr},
      {"wss://", nullptr},
      {"gopher://relay", nullptr},
  };
  for (const auto& c : cases) {
    const auto got = canonical_origin(c.input);
    if (c.expected == nullptr) {
      EXPECT_FALSE(got) << c.input << " gave " << got.value_or("");
    } else {
      ASSERT_TRUE(got) << c.input;
      EXPECT_EQ(*got, c.expected) << c.input;
    }
  }
}

TEST(UriReader, SplitsParts) {
  const auto uri = parse_absolute_uri("wss://u:p@[::1]:8443/a/b?c=d#e");
  ASSERT_TRUE(uri);
  EXPECT_EQ(uri->scheme, "wss");
  EXPECT_EQ(uri->authority, "u:p@[::1]:8443");
  EXPECT_EQ(uri->userinfo, "u:p");
  EXPECT_EQ(uri->host, "[::1]");
  EXPECT_EQ(uri->port, "8443");
  EXPECT_EQ(uri->path, "/a/b");
  EXPECT_EQ(uri->query, "c=d");
  EXPECT_EQ(uri->fragment, "e");

  const auto bare = parse_absolute_uri("mailto:a@b.example");
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->authority);
  EXPECT_EQ(bare->path, "a@b.example");

  for (const char* bad : {"", ":x", "1ws://h", "w s://h", "ws://h/%zz", "ws://h/%4", "ws://h h", "ws://a:b:c",
                          "ws://[::1]x", "ws://h/\x7f", "ws://h?q\"", "ws://h#a#b"}) {
    EXPECT_FALSE(parse_absolute_uri(bad)) << bad;
  }
}

}  // namespace
}  // namespace morvi::core
