// The error block `main` prints: one cause unnumbered, two or more numbered from 0 in a
// five-column field, continuation lines kept under their cause.
#include <gtest/gtest.h>

#include "app/error_report.hpp"

namespace morvi::app {
namespace {

// Builds Error chains from the inside out, each Error taking its cause as second argument, and
// compares the text from format_error_report and error_chain_text, line breaks included.
TEST(ErrorReport, MessageAlone) { EXPECT_EQ(format_error_report(Error("boom")), "Error: boom\n"); }

TEST(ErrorReport, OneCauseIsIndentedWithoutNumber) {
  EXPECT_EQ(format_error_report(Error("outer", Error("inner"))), "Error: outer\n\nCaused by:\n    inner\n");
}

TEST(ErrorReport, TwoOrMoreCausesAreNumbered) {
  const Error error("--no-tls needs a config file",
                    Error("cannot read config file /etc/morvi/server.toml", Error("No such file or directory")));
  EXPECT_EQ(format_error_report(error),
            "Error: --no-tls needs a config file\n"
            "\n"
            "Caused by:\n"
            "    0: cannot read config file /etc/morvi/server.toml\n"
            "    1: No such file or directory\n");
}

TEST(ErrorReport, NumbersAreRightAlignedAndContinuationLinesIndented) {
  Error error("leaf");
  // Counting down puts level 1 outermost. Below "top", the two-line cause added next takes number
  // 0, so level n gets number n and the leaf gets 11.
  for (int i = 10; i >= 1; --i) error = Error("level " + std::to_string(i), std::move(error));
  error = Error("top", Error("two\nlines", std::move(error)));
  const std::string report = format_error_report(error);
  // The number field, the colon and a space fill seven columns, so the continuation line starts
  // with seven spaces, under the text.
  EXPECT_NE(report.find("\n    0: two\n       lines\n"), std::string::npos) << report;
  EXPECT_NE(report.find("\n   10: level 10\n"), std::string::npos) << report;
  EXPECT_NE(report.find("\n   11: leaf\n"), std::string::npos) << report;
  // A single cause has no number, so its continuation line needs only four spaces.
  EXPECT_EQ(format_error_report(Error("top", Error("a\nb"))), "Error: top\n\nCaused by:\n    a\n    b\n");
}

TEST(ErrorReport, ChainTextJoinsWithColons) {
  EXPECT_EQ(error_chain_text(Error("a", Error("b", Error("c")))), "a: b: c");
}

}  // namespace
}  // namespace morvi::app
