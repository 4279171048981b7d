// The request-head parser and the upgrade test that decides which connections reach the
// signaling service.

#include <gtest/gtest.h>

#include <string>

#include "decoy/request_head.hpp"

namespace morvi::decoy {
namespace {

// A request that satisfies every upgrade condition; the cases below each alter one piece of it.
// The mixed case of "WebSocket" and the list in Connection are deliberate parts of the baseline,
// as both have to be accepted.
const std::string kUpgrade =
    "GET /s?v=3 HTTP/1.1\r\nHost: relay.test\r\nUpgrade: WebSocket\r\nConnection: keep-alive, Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";

TEST(ParseRequestHead, AcceptsOnlyTheNarrowRequestLine) {
  struct Case {
    const char* head;
    bool parses;
  };
  // The request line needs an upper-case method of letters alone, single spaces and exactly
  // HTTP/1.0 or HTTP/1.1. One broken header line rejects the whole head, and the empty line at its
  // end is required.
  const Case cases[] = {
      {"GET / HTTP/1.1\r\n\r\n", true},
      {"PATCH /x HTTP/1.0\r\n\r\n", true},
      {"get / HTTP/1.1\r\n\r\n", false},
      {"G3T / HTTP/1.1\r\n\r\n", false},
      {"GET / HTTP/2.0\r\n\r\n", false},
      {"GET / HTTP/1.1 \r\n\r\n", false},
      {"GET / http/1.1\r\n\r\n", false},
      {"GET  / HTTP/1.1\r\n\r\n", false},
      {" GET / HTTP/1.1\r\n\r\n", false},
      {"GET HTTP/1.1\r\n\r\n", false},
      {"GET / HTTP/1.1\r\n", false},                      // no end of head
      {"GET / HTTP/1.1\r\nHost: a\r\nBroken\r\n\r\n", false},  // header without colon
      {"GET /\xff HTTP/1.1\r\n\r\n", false},               // not UTF-8
      {"GET /\xc3\xa9 HTTP/1.1\r\n\r\n", true},
      {"\r\n\r\n", false},
      {"GET", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_request_head(c.head).has_value(), c.parses) << c.head;
}

TEST(ParseRequestHead, KeepsTheHeadersTheDecoyNeeds) {
  // Header names match in any case, as "host" and "RANGE" show. The text after the empty line has
  // no colon and would make the parse fail if it were read as a header.
  const auto head = parse_request_head(
      "GET /a?b HTTP/1.1\r\nhost: x\r\nRange: bytes=0-1\r\nRANGE:  bytes=2-3 \r\nIf-None-Match: \"e\"\r\n"
      "If-Modified-Since: Tue, 14 Nov 2023 22:13:20 GMT\r\nIf-Range: W/\"e\"\r\nX-Other: 1\r\n\r\nBODY no colon");
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->method, "GET");
  EXPECT_EQ(head->target, "/a?b");
  EXPECT_TRUE(head->http11);
  EXPECT_TRUE(head->has_host);
  EXPECT_EQ(head->range, "bytes=2-3");  // the last one wins, trimmed
  EXPECT_EQ(head->if_none_match, "\"e\"");
  EXPECT_EQ(head->if_modified_since, "Tue, 14 Nov 2023 22:13:20 GMT");
  // The weak prefix and the quotes are kept, so judging the validator is left to the code that
  // uses it.
  EXPECT_EQ(head->if_range, "W/\"e\"");
  EXPECT_FALSE(head->websocket_upgrade);
}

TEST(ParseRequestHead, HostFlagFollowsTheLastHostHeader) {
  EXPECT_FALSE(parse_request_head("GET / HTTP/1.1\r\n\r\n")->has_host);
  // The value is trimmed first, so a Host made of blanks counts as missing.
  EXPECT_FALSE(parse_request_head("GET / HTTP/1.1\r\nHost:   \r\n\r\n")->has_host);
  // A later empty Host clears the flag that an earlier one set, and in the next line a later
  // filled one sets it again.
  EXPECT_FALSE(parse_request_head("GET / HTTP/1.1\r\nHost: a\r\nHost:\r\n\r\n")->has_host);
  EXPECT_TRUE(parse_request_head("GET / HTTP/1.1\r\nHost:\r\nHost: a\r\n\r\n")->has_host);
  // A blank before the colon makes the name unknown.
  EXPECT_FALSE(parse_request_head("GET / HTTP/1.1\r\nHost : a\r\n\r\n")->has_host);
}

TEST(WebSocketUpgrade, MatchesOnlyTheSecretPathWithAllConditions) {
  struct Case {
    std::string head;
    bool upgrade;
  };
  // Replaces the first occurrence of a piece in a copy of kUpgrade. The piece has to occur there,
  // since replace throws std::out_of_range when find returns npos.
  auto with = [](std::string from, std::string to) {
    std::string head = kUpgrade;
    head.replace(head.find(from), from.size(), to);
    return head;
  };
  // The path is compared as sent: "/%73" stands for "/s" once decoded but does not match, and
  // neither does a different case or a trailing slash. A query or fragment is cut off first.
  // Upgrade and Connection are searched for a whole token, so "upgraded" fails while "h2c,
  // websocket" passes. The Version case takes out the version and adds a second, empty key in one
  // step.
  const Case cases[] = {
      {kUpgrade, true},
      {with("/s?v=3", "/s"), true},
      {with("/s?v=3", "/s#frag"), true},
      {with("/s?v=3", "/s/"), false},
      {with("/s?v=3", "/S"), false},
      {with("/s?v=3", "/%73"), false},
      {with("HTTP/1.1", "HTTP/1.0"), false},
      {with("GET", "POST"), false},
      {with("Upgrade: WebSocket", "Upgrade: h2c"), false},
      {with("Upgrade: WebSocket", "Upgrade: h2c, websocket"), true},
      {with("keep-alive, Upgrade", "keep-alive"), false},
      {with("keep-alive, Upgrade", "upgraded"), false},
      {with("keep-alive, Upgrade", " UPGRADE "), true},
      {with("Sec-WebSocket-Version: 13", "Sec-WebSocket-Key:"), false},
      {with("Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n", ""), false},
      {kUpgrade + "garbage without colon\r\n\r\n", true},  // octets after the head do not count
  };
  for (const auto& c : cases) EXPECT_EQ(is_websocket_upgrade_for_path("/s", c.head), c.upgrade) << c.head;
  // Input that does not parse as a request head is an ordinary "no", not an error.
  EXPECT_FALSE(is_websocket_upgrade_for_path("/s", "not http at all"));
}

// The value is split at commas and whole items are compared, so "upgrade-insecure" does not
// contain "upgrade". Empty items between commas are harmless, and an empty value has no tokens.
TEST(HeaderHasToken, ComparesTrimmedItemsIgnoringCase) {
  EXPECT_TRUE(header_has_token("keep-alive, Upgrade", "upgrade"));
  EXPECT_TRUE(header_has_token("\tUPGRADE\t", "upgrade"));
  EXPECT_FALSE(header_has_token("upgrade-insecure", "upgrade"));
  EXPECT_FALSE(header_has_token("", "upgrade"));
  EXPECT_TRUE(header_has_token(",,upgrade,", "upgrade"));
}

// Whichever of "?" and "#" comes first ends the path, so in "/a#b?c" the later "?" has no effect.
// A target that begins with one of them leaves an empty path.
TEST(PathBeforeQuery, StopsAtTheFirstQueryOrFragment) {
  EXPECT_EQ(path_before_query("/a?b#c"), "/a");
  EXPECT_EQ(path_before_query("/a#b?c"), "/a");
  EXPECT_EQ(path_before_query("/a"), "/a");
  EXPECT_EQ(path_before_query("?x"), "");
}

}  // namespace
}  // namespace morvi::decoy
