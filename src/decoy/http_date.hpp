#pragma once
// IMF-fixdate ("Tue, 14 Nov 2023 22:13:20 GMT"), written by hand in UTC so that no locale
// or time-zone setting of the host can change a header.

#include <chrono>
#include <cstdint>
#include <string>

namespace morvi::decoy {

// `unix_seconds` may be negative (before 1970); the year is written with at least four digits.
std::string http_date(std::int64_t unix_seconds);
std::string http_date(std::chrono::system_clock::time_point when);

}  // namespace morvi::decoy
