// IMF-fixdate and content types. Expected dates come from Python's
// email.utils.formatdate(t, usegmt=True).

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>

#include "decoy/http_date.hpp"
#include "decoy/mime_types.hpp"

namespace morvi::decoy {
namespace {

TEST(HttpDate, FormatsKnownInstants) {
  // The edges are chosen for the calendar arithmetic: leap days in 2000 and 2024, and 2100, which
  // is no leap year, so 1 March follows 28 February. -1 has to round down to the previous day;
  // division toward zero would put it on 1 January 1970.
  const std::pair<std::int64_t, const char*> cases[] = {
      {1700000000, "Tue, 14 Nov 2023 22:13:20 GMT"}, {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},  {-1, "Wed, 31 Dec 1969 23:59:59 GMT"},
      {253402300799, "Fri, 31 Dec 9999 23:59:59 GMT"}, {1709251199, "Thu, 29 Feb 2024 23:59:59 GMT"},
      {4107542400, "Mon, 01 Mar 2100 00:00:00 GMT"},
  };
  for (const auto& [t, text] : cases) EXPECT_EQ(http_date(t), text) << t;
}

// The host's locale and time zone never leak into a header.
TEST(HttpDate, IgnoresLocaleAndTimeZone) {
  ::setenv("TZ", "Asia/Kolkata", 1);
  // With this zone, five and a half hours ahead of UTC, local time would give 03:43:20 on
  // Wednesday the 15th, and German names would change the weekday. The 999 milliseconds must be
  // cut off, not rounded up to :21.
  std::setlocale(LC_ALL, "de_DE.UTF-8");
  EXPECT_EQ(http_date(std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)) +
                      std::chrono::milliseconds(999)),
            "Tue, 14 Nov 2023 22:13:20 GMT");
  // Locale and TZ belong to the whole process, so they are reset for the tests that run after this
  // one.
  std::setlocale(LC_ALL, "C");
  ::unsetenv("TZ");
}

TEST(MimeTypeForPath, ChoosesByLowerCasedExtension) {
  // Only the last extension counts, so "a.tar.gz" is looked up as "gz". A single leading dot
  // starts a hidden name, not an extension, and a trailing slash is ignored, which is why
  // "dir.html/" is still text/html. Unknown or absent extensions fall back to
  // application/octet-stream.
  const std::pair<const char*, const char*> cases[] = {
      {"index.html", "text/html"},       {"a/B.HTM", "text/html"},          {"x.js", "application/javascript"},
      {"x.mjs", "application/javascript"}, {"s.css", "text/css"},         {"r.txt", "text/plain"},
      {"f.svg", "image/svg+xml"},         {"f.woff2", "font/woff2"},      {"f.ico", "image/x-icon"},
      {"a.tar.gz", "application/octet-stream"}, {".bashrc", "application/octet-stream"},
      {"..foo", "application/octet-stream"},  // extension "foo": unknown
      {"noext", "application/octet-stream"}, {"dot.", "application/octet-stream"},
      {"/srv/www/..", "application/octet-stream"}, {"/", "application/octet-stream"},
      {"dir.html/", "text/html"},         {"x.JSON", "application/json"}, {"v.webm", "video/webm"},
  };
  for (const auto& [path, type] : cases) EXPECT_EQ(mime_type_for_path(path), type) << path;
}

}  // namespace
}  // namespace morvi::decoy
