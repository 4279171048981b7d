// Reading an ACME error event's text: the WARN line's excerpt of a server's answer.

#include <gtest/gtest.h>

#include <string>

#include "acme/acme_error_text.hpp"

namespace morvi::acme {
namespace {

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// 400 characters, counted as characters whatever their width.
TEST(AcmeWarnExcerptTest, KeepsFourHundredCharacters) {
  const struct {
    std::string msg;
    std::size_t bytes;
  } cases[] = {
      {repeat("a", 600), 400},
      {repeat("a", 400), 400},
      {repeat("a", 399), 399},
      {repeat("\xc3\xa9", 600), 800},            // é, 2 bytes
      {repeat("\xe2\x9c\x93", 401), 1200},       // ✓, 3 bytes
      {repeat("\xf0\x9f\x99\x82", 450), 1600},   // 🙂, 4 bytes
      {"x" + repeat("\xf0\x9f\x99\x82", 450), 1 + 399 * 4},
  };
  for (const auto& c : cases) {
    const std::string_view excerpt = acme_warn_excerpt(c.msg);
    EXPECT_EQ(excerpt.size(), c.bytes) << c.msg.substr(0, 8);
    EXPECT_EQ(excerpt, std::string_view(c.msg).substr(0, c.bytes));
  }
}

// Caught by the bound in the ACME documents fuzz target: one letter followed by 2000
// continuation bytes came back whole, 2001 bytes as a single "character". A byte that
// begins no character counts as one, as a lossy decoder would replace it.
TEST(AcmeWarnExcerptTest, InvalidUtf8CannotStretchTheLine) {
  const std::string prefix = "order: newOrder: status: 400, ";
  const std::string msg = prefix + "A" + repeat("\x80", 2000);
  EXPECT_EQ(acme_warn_excerpt(msg), std::string_view(msg).substr(0, 400));

  // A lead byte without its continuation bytes, and one cut off at the end.
  const std::string broken = repeat("\xe2\x9c", 300) + "\xf0\x9f\x99";
  EXPECT_EQ(acme_warn_excerpt(broken).size(), 400u);
}

}  // namespace
}  // namespace morvi::acme
