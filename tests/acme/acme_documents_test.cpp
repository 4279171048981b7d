// The ACME client's readers of the server's documents. The documents are pebble's own
// answers (captured from Debian's pebble), cut down to the members that matter.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "acme/acme_documents.hpp"

namespace morvi::acme {
namespace {

// Checks how the ACME client reads the server's JSON. Sample documents for a directory, an order,
// an authorization and a problem go through their readers, first complete, then with odd, missing
// or broken content. The readers of orders and authorizations are lenient and leave an unusable
// member empty, while the directory reader also fails when a needed URL is missing. The later
// tests follow an error from a challenge or an order to the one-line text for the log, and check
// the wait between polls.
constexpr std::string_view kPebbleDirectory = R"({
   "keyChange": "https://localhost:24543/rollover-account-key",
   "meta": {"externalAccountRequired": false, "termsOfService": "data:text/plain,Do%20what%20thou%20wilt"},
   "newAccount": "https://localhost:24543/sign-me-up",
   "newNonce": "https://localhost:24543/nonce-plz",
   "newOrder": "https://localhost:24543/order-plz",
   "revokeCert": "https://localhost:24543/revoke-cert"
})";

// A pending order has no certificate member yet; its reader must give an empty string for it and
// not fail.
constexpr std::string_view kPebbleOrder = R"({
   "status": "pending",
   "expires": "2026-12-14T05:19:47Z",
   "identifiers": [{"type": "dns", "value": "relay.acme.test"}, {"type": "dns", "value": "www.relay.acme.test"}],
   "finalize": "https://localhost:24543/finalize-order/Mdk02-a6J35oVfdttiUhP_6nESszSa2ljMhnnAAgXE0",
   "authorizations": [
      "https://localhost:24543/authZ/cY9NZfrhuomIowS0wRGmsAW43bZkgDVxpyFiAKuWCI0",
      "https://localhost:24543/authZ/Kh4NVXzYIk85oiKXp2wpS_hL4pL3vHFCgbyVVUQw78Y"
   ]
})";

// The tls-alpn-01 challenge stands last of three, so a reader that took the first challenge, or
// went by position, would return the wrong URL and token.
constexpr std::string_view kPebbleAuthorization = R"({
   "status": "pending",
   "identifier": {"type": "dns", "value": "www.relay.acme.test"},
   "challenges": [
      {"type": "dns-01", "url": "https://localhost:24543/chalZ/BTRzzz6y", "token": "cUFxKTzN", "status": "pending"},
      {"type": "http-01", "url": "https://localhost:24543/chalZ/6vhR1UwD", "token": "t2BZMqu4", "status": "pending"},
      {"type": "tls-alpn-01", "url": "https://localhost:24543/chalZ/r86MIKQZ", "token": "rQ8UHNWQ", "status": "pending"}
   ],
   "expires": "2026-12-13T06:19:47Z"
})";

constexpr std::string_view kPebbleBadNonce = R"({
   "type": "urn:ietf:params:acme:error:badNonce",
   "detail": "JWS has an invalid anti-replay nonce: bm9uY2U",
   "status": 400
})";

// Each reader on pebble's document gives the members the client goes on with.
TEST(AcmeDocumentsTest, ReadsPebblesDocuments) {
  const auto directory = read_acme_directory(kPebbleDirectory);
  ASSERT_TRUE(directory.ok()) << directory.error().message();
  EXPECT_EQ(directory->new_nonce, "https://localhost:24543/nonce-plz");
  EXPECT_EQ(directory->new_account, "https://localhost:24543/sign-me-up");
  EXPECT_EQ(directory->new_order, "https://localhost:24543/order-plz");

  const auto order = read_acme_order(kPebbleOrder);
  ASSERT_TRUE(order.ok());
  EXPECT_EQ(order->status, "pending");
  EXPECT_EQ(order->finalize, "https://localhost:24543/finalize-order/Mdk02-a6J35oVfdttiUhP_6nESszSa2ljMhnnAAgXE0");
  EXPECT_EQ(order->authorizations,
            (std::vector<std::string>{"https://localhost:24543/authZ/cY9NZfrhuomIowS0wRGmsAW43bZkgDVxpyFiAKuWCI0",
                                      "https://localhost:24543/authZ/Kh4NVXzYIk85oiKXp2wpS_hL4pL3vHFCgbyVVUQw78Y"}));
  EXPECT_EQ(order->certificate, "");

  const auto authz = read_acme_authorization(kPebbleAuthorization);
  ASSERT_TRUE(authz.ok());
  EXPECT_EQ(authz->status, "pending");
  EXPECT_EQ(authz->domain, "www.relay.acme.test");
  // URL and token must come from the same challenge, the tls-alpn-01 one: an answer sent to one
  // challenge with the token of another would not validate.
  EXPECT_EQ(authz->challenge_url, "https://localhost:24543/chalZ/r86MIKQZ");
  EXPECT_EQ(authz->token, "rQ8UHNWQ");

  const auto problem = read_acme_problem(kPebbleBadNonce);
  ASSERT_TRUE(problem.has_value());
  EXPECT_EQ(problem->type, kAcmeBadNonce);
  EXPECT_EQ(problem->detail, "JWS has an invalid anti-replay nonce: bm9uY2U");
}

// A member of the wrong type reads as absent; only a body that is not an object fails.
TEST(AcmeDocumentsTest, OddMembersReadAsAbsent) {
  // The number and the object in the list are dropped and the strings around them kept in order,
  // so {"a", 1, {...}, "b"} becomes a, b.
  const auto order = read_acme_order(R"({"status": 7, "finalize": null, "authorizations": ["a", 1, {"x": 2}, "b"]})");
  ASSERT_TRUE(order.ok());
  EXPECT_EQ(order->status, "");
  EXPECT_EQ(order->finalize, "");
  EXPECT_EQ(order->authorizations, (std::vector<std::string>{"a", "b"}));

  // Here the containers themselves have the wrong type: a string where an object belongs and an
  // object where an array belongs. Neither may be searched for members.
  const auto authz = read_acme_authorization(R"({"identifier": "relay", "challenges": {"type": "tls-alpn-01"}})");
  ASSERT_TRUE(authz.ok());
  EXPECT_EQ(authz->domain, "");
  EXPECT_EQ(authz->challenge_url, "");

  // The directory is the exception to the leniency: without all three URLs the client cannot go
  // on, so one missing member fails the whole reading.
  const auto directory = read_acme_directory(R"({"newNonce": "n", "newAccount": "a"})");
  ASSERT_FALSE(directory.ok());
  EXPECT_EQ(directory.error().message(), "newNonce, newAccount or newOrder missing");

  // The bodies cover empty input, valid JSON that is no object, a proxy's HTML page and a document
  // that breaks off.
  for (std::string_view body : {"", "[]", "\"text\"", "<html>502 Bad Gateway</html>", "{\"status\": "}) {
    EXPECT_FALSE(read_acme_order(body).ok()) << body;
    // The problem reader reports failure as an empty optional and gives no message, unlike the
    // other two.
    EXPECT_FALSE(read_acme_problem(body).has_value()) << body;
    const auto refused = read_acme_directory(body);
    ASSERT_FALSE(refused.ok()) << body;
    // The same prefix is expected for "[]" and a quoted text too, although they are valid JSON:
    // not being an object counts as malformed here.
    EXPECT_TRUE(refused.error().message().starts_with("malformed JSON: ")) << refused.error().message();
  }
}

// badNonce is recognised by the problem's type, not by a mention anywhere in the body.
TEST(AcmeDocumentsTest, ProblemTypeIsTheTypeMember) {
  const auto other = read_acme_problem(
      R"({"type": "urn:ietf:params:acme:error:malformed", "detail": "not urn:ietf:params:acme:error:badNonce"})");
  ASSERT_TRUE(other.has_value());
  EXPECT_NE(other->type, kAcmeBadNonce);
}

// A failed validation (RFC 8555 sections 7.1.4 and 8: the challenge carries the problem that
// ended it): the tls-alpn-01 challenge's error is the cause; another challenge's error only
// when ours names none.
TEST(AcmeDocumentsTest, AFailedValidationNamesTheChallengesError) {
  // The dns-01 challenge comes first and has an error of its own, so taking the first error found
  // would blame a challenge that the client does not use.
  constexpr std::string_view kInvalid = R"({
   "status": "invalid",
   "identifier": {"type": "dns", "value": "relay.acme.test"},
   "challenges": [
      {"type": "dns-01", "url": "https://a/chalZ/1", "token": "t1", "status": "invalid",
       "error": {"type": "urn:ietf:params:acme:error:dns", "detail": "no TXT record", "status": 400}},
      {"type": "tls-alpn-01", "url": "https://a/chalZ/2", "token": "t2", "status": "invalid",
       "error": {"type": "urn:ietf:params:acme:error:connection",
                 "detail": "127.0.0.1: Connection refused", "status": 400}}
   ]
})";
  const auto invalid = read_acme_authorization(kInvalid);
  ASSERT_TRUE(invalid.ok());
  EXPECT_EQ(invalid->status, "invalid");
  ASSERT_TRUE(invalid->challenge_error.has_value());
  EXPECT_EQ(invalid->challenge_error->type, "urn:ietf:params:acme:error:connection");
  EXPECT_EQ(invalid->challenge_error->detail, "127.0.0.1: Connection refused");
  EXPECT_EQ(acme_problem_text(*invalid->challenge_error),
            "urn:ietf:params:acme:error:connection: 127.0.0.1: Connection refused");

  // The tls-alpn-01 challenge failed without giving an error, so the one from http-01 is used
  // instead of none at all.
  const auto other = read_acme_authorization(
      R"({"status": "invalid", "challenges": [{"type": "tls-alpn-01", "status": "invalid"},
          {"type": "http-01", "error": {"type": "urn:ietf:params:acme:error:unauthorized", "detail": "x"}}]})");
  ASSERT_TRUE(other.ok());
  ASSERT_TRUE(other->challenge_error.has_value());
  EXPECT_EQ(other->challenge_error->type, "urn:ietf:params:acme:error:unauthorized");

  // The error is a string where an object belongs, so it reads as absent, and with no other
  // challenge to turn to there is no error.
  const auto none = read_acme_authorization(
      R"({"status": "invalid", "challenges": [{"type": "tls-alpn-01", "error": "refused"}]})");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->challenge_error.has_value());
  EXPECT_FALSE(read_acme_authorization(kPebbleAuthorization)->challenge_error.has_value());

  // An order can fail by itself, for instance over its CSR, and then carries the error at its top
  // level in the same form.
  const auto order = read_acme_order(
      R"({"status": "invalid", "error": {"type": "urn:ietf:params:acme:error:badCSR", "detail": "key too small"}})");
  ASSERT_TRUE(order.ok());
  ASSERT_TRUE(order->error.has_value());
  EXPECT_EQ(acme_problem_text(*order->error), "urn:ietf:params:acme:error:badCSR: key too small");
  EXPECT_FALSE(read_acme_order(kPebbleOrder)->error.has_value());
}

// The server's text reaches the log on one line: its control characters (line breaks, escape
// sequences) become spaces, so it can neither spread over lines nor forge one.
TEST(AcmeDocumentsTest, ProblemTextIsOneLine) {
  // Each control character becomes one space and runs are not merged: \r\n\t gives three. Of the
  // escape sequence only the escape byte is replaced, so "[31m" stays as harmless text, and \x7f
  // leaves the space at the end.
  EXPECT_EQ(acme_problem_text({"urn:x", "a\nb\r\n\tc\x1b[31md\x7f"}), "urn:x: a b   c [31md ");
  // The separating colon appears only between two parts that are both there; an empty detail or
  // type leaves the other alone.
  EXPECT_EQ(acme_problem_text({"urn:x", ""}), "urn:x");
  EXPECT_EQ(acme_problem_text({"", "only detail"}), "only detail");
  EXPECT_EQ(acme_one_line("<html>\n502 Bad Gateway\n</html>"), "<html> 502 Bad Gateway </html>");
}

TEST(AcmeDocumentsTest, PollDelay) {
  // Whole seconds are held between 1 and 60: 0 becomes 1 and 61 becomes 60. Whatever is not a
  // plain number gives the default of 2, be it absent, empty, negative or a date. The number of
  // twenty digits gives 2 as well and not 60, since it overflows before it can be limited.
  const std::pair<std::optional<std::string>, long> cases[] = {
      {std::nullopt, 2}, {"0", 1}, {"1", 1}, {"17", 17}, {"60", 60}, {"61", 60}, {"99999999999999999999", 2},
      {"-3", 2}, {"Wed, 21 Oct 2015 07:28:00 GMT", 2}, {"", 2},
  };
  for (const auto& [value, seconds] : cases) {
    EXPECT_EQ(acme_poll_delay(value).count(), seconds) << value.value_or("(absent)");
  }
}

}  // namespace
}  // namespace morvi::acme
