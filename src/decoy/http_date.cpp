/*
 * Turns a Unix time into an HTTP date by integer arithmetic alone. The time_point overload floors
 * to whole seconds and passes them to the integer one, which splits them into a day number and
 * seconds of the day and derives date and weekday from the day number.
 */
#include "decoy/http_date.hpp"

#include <fmt/format.h>

#include <array>
#include <string_view>

namespace morvi::decoy {
namespace {

constexpr std::array<std::string_view, 7> kDays = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};  // from 1970-01-01
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::int64_t kSecondsPerDay = 86'400;

// Rounds down where C++ division truncates toward zero: second -1 falls on day -1 with 86,399
// seconds of the day, giving 23:59:59 instead of a negative time.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

}  // namespace

std::string http_date(std::int64_t unix_seconds) {
  const std::int64_t days = floor_div(unix_seconds, kSecondsPerDay);
  const std::int64_t secs_of_day = unix_seconds - days * kSecondsPerDay;
  // Civil date from a day count (proleptic Gregorian), eras of 400 years starting in March.
  const std::int64_t z = days + 719'468;
  const std::int64_t era = floor_div(z, 146'097);
  const std::int64_t doe = z - era * 146'097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March as 0, which puts the leap day last. For doy 306, mp is 1532 / 153 =
  // 10, so day 1 of month 1, already in the next calendar year.
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  const std::int64_t weekday = days - floor_div(days, 7) * 7;
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[static_cast<std::size_t>(weekday)], day,
                     kMonths[static_cast<std::size_t>(month - 1)], year, secs_of_day / 3600, (secs_of_day / 60) % 60,
                     secs_of_day % 60);
}

std::string http_date(std::chrono::system_clock::time_point when) {
  return http_date(std::chrono::floor<std::chrono::seconds>(when.time_since_epoch()).count());
}

}  // namespace morvi::decoy
