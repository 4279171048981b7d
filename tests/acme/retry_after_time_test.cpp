// The time a Retry-After header names, as the text of a failed ACME request carries it. The
// expectations are worked out by hand from the calendar: 1700000000 s after the epoch is
// Tuesday 2023-11-14 22:13:20 UTC (19675 days and 80000 s).

#include "acme/retry_after_time.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

namespace morvi::acme {
namespace {

const auto kReceived = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));

struct Case {
  const char* value;
  std::optional<std::string> text;
};

void expect_cases(std::initializer_list<Case> cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(retry_after_time_text(c.value, kReceived), c.text) << '"' << c.value << '"';
  }
}

// delay-seconds count from the moment the answer arrived.
TEST(RetryAfterTimeTest, SecondsCountFromTheAnswer) {
  expect_cases({
      {"3600", "2023-11-14 23:13:20 UTC"},
      {"0", "2023-11-14 22:13:20 UTC"},
      {"6400", "2023-11-15 00:00:00 UTC"},  // 80000 + 6400 = 86400: midnight
      {"86400", "2023-11-15 22:13:20 UTC"},
      {"4233600", "2024-01-02 22:13:20 UTC"},  // 49 days: across the year's end
      {"007", "2023-11-14 22:13:27 UTC"},
      {" 120\t", "2023-11-14 22:15:20 UTC"},  // optional white space around a field value
  });
}

// All three HTTP-date formats name the same instant (RFC 9110's own example).
TEST(RetryAfterTimeTest, HttpDatesInEachFormat) {
  expect_cases({
      {"Sun, 06 Nov 1994 08:49:37 GMT", "1994-11-06 08:49:37 UTC"},
      {"Sunday, 06-Nov-94 08:49:37 GMT", "1994-11-06 08:49:37 UTC"},
      {"Sun Nov  6 08:49:37 1994", "1994-11-06 08:49:37 UTC"},
      {"Wed, 21 Oct 2015 07:28:00 GMT", "2015-10-21 07:28:00 UTC"},
      {"Thu, 29 Feb 2024 12:00:00 GMT", "2024-02-29 12:00:00 UTC"},
      {"Sat, 31 Dec 2016 23:59:60 GMT", "2017-01-01 00:00:00 UTC"},  // a leap second
      {"Fri, 31 Dec 9999 23:59:59 GMT", "9999-12-31 23:59:59 UTC"},
  });
}

// A two-digit year is the latest one that is at most 50 years after the answer, here
// 2073-11-14 22:13:20.
TEST(RetryAfterTimeTest, TwoDigitYearsStayWithinFiftyYears) {
  expect_cases({
      {"Monday, 01-Jan-24 00:00:00 GMT", "2024-01-01 00:00:00 UTC"},
      {"Monday, 01-Jan-73 00:00:00 GMT", "2073-01-01 00:00:00 UTC"},
      {"Tuesday, 14-Nov-73 22:13:20 GMT", "2073-11-14 22:13:20 UTC"},
      {"Tuesday, 14-Nov-73 22:13:21 GMT", "1973-11-14 22:13:21 UTC"},
      {"Friday, 01-Jan-99 00:00:00 GMT", "1999-01-01 00:00:00 UTC"},
  });
}

// Whatever is not one of the forms names no time.
TEST(RetryAfterTimeTest, AnythingElseNamesNoTime) {
  expect_cases({
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"soon", std::nullopt},
      {"-5", std::nullopt},
      {"+5", std::nullopt},
      {"1.5", std::nullopt},
      {"3600s", std::nullopt},
      {"36 00", std::nullopt},
      {"99999999999999999999", std::nullopt},  // past what 64 bits hold
      {"253402300800", std::nullopt},          // past the year 9999
      {"Wed, 29 Feb 2023 00:00:00 GMT", std::nullopt},
      {"Wed, 31 Apr 2015 07:28:00 GMT", std::nullopt},
      {"Wed, 21 Oct 2015 24:00:00 GMT", std::nullopt},
      {"Wed, 21 Oct 2015 07:60:00 GMT", std::nullopt},
      {"Wed, 21 Oct 2015 07:28:61 GMT", std::nullopt},
      {"Wed, 21 Oct 2015 07:28:00 UTC", std::nullopt},
      {"wed, 21 Oct 2015 07:28:00 GMT", std::nullopt},  // names are case-sensitive
      {"Wed, 21 oct 2015 07:28:00 GMT", std::nullopt},
      {"Wed, 21 Oct 15 07:28:00 GMT", std::nullopt},
      {"Wed, 1 Oct 2015 07:28:00 GMT", std::nullopt},
      {"Wed,  21 Oct 2015 07:28:00 GMT", std::nullopt},
      {"Wednesday, 21-Oct-2015 07:28:00 GMT", std::nullopt},
      {"Wed, 21-Oct-15 07:28:00 GMT", std::nullopt},
      {"Sun Nov   6 08:49:37 1994", std::nullopt},
      {"Sun Nov  6 8:49:37 1994", std::nullopt},
  });
}

}  // namespace
}  // namespace morvi::acme
