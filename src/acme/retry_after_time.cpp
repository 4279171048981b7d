#include "acme/retry_after_time.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>

#include "base/ascii.hpp"

namespace morvi::acme {
namespace {

namespace chr = std::chrono;

constexpr std::array<std::string_view, 7> kDayNames = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 7> kLongDayNames = {"Monday", "Tuesday", "Wednesday", "Thursday",
                                                           "Friday", "Saturday", "Sunday"};
constexpr std::array<std::string_view, 12> kMonthNames = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
// RFC 9110: a two-digit year that would put the time more than 50 years ahead means the
// latest such year in the past.
constexpr chr::years kTwoDigitYearWindow{50};

template <std::size_t N>
bool is_one_of(std::string_view text, const std::array<std::string_view, N>& names) {
  for (auto name : names) {
    if (text == name) return true;
  }
  return false;
}

// A fixed-width run of ASCII digits.
std::optional<int> digits(std::string_view text) {
  if (text.empty()) return std::nullopt;
  int value = 0;
  for (const char c : text) {
    if (!is_ascii_digit(c)) return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

std::optional<unsigned> month_number(std::string_view text) {
  for (std::size_t i = 0; i < kMonthNames.size(); ++i) {
    if (text == kMonthNames[i]) return static_cast<unsigned>(i + 1);
  }
  return std::nullopt;
}

// The date and time an HTTP-date spells out, before the year is settled.
struct DateFields {
  int year = 0;
  std::string_view month;
  std::string_view day;  // "06" or, in asctime, " 6"
  std::string_view time;  // "08:49:37"
};

std::optional<chr::sys_seconds> to_time(const DateFields& fields) {
  const auto month = month_number(fields.month);
  const auto day = digits(fields.day.front() == ' ' ? fields.day.substr(1) : fields.day);
  if (fields.time.size() != 8 || fields.time[2] != ':' || fields.time[5] != ':') return std::nullopt;
  const auto hour = digits(fields.time.substr(0, 2));
  const auto minute = digits(fields.time.substr(3, 2));
  const auto second = digits(fields.time.substr(6, 2));
  if (!month || !day || !hour || !minute || !second) return std::nullopt;
  // A leap second, 60, is allowed; it reads as the first second of the next minute.
  if (*hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
  const chr::year_month_day date{chr::year{fields.year}, chr::month{*month}, chr::day{static_cast<unsigned>(*day)}};
  if (!date.ok()) return std::nullopt;
  return chr::sys_days(date) + chr::hours(*hour) + chr::minutes(*minute) + chr::seconds(*second);
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::optional<chr::sys_seconds> read_imf_fixdate(std::string_view v) {
  if (v.size() != 29 || v.substr(3, 2) != ", " || v[7] != ' ' || v[11] != ' ' || v[16] != ' ' ||
      v.substr(25) != " GMT" || !is_one_of(v.substr(0, 3), kDayNames)) {
    return std::nullopt;
  }
  const auto year = digits(v.substr(12, 4));
  if (!year) return std::nullopt;
  return to_time({*year, v.substr(8, 3), v.substr(5, 2), v.substr(17, 8)});
}

// "Sun Nov  6 08:49:37 1994"
std::optional<chr::sys_seconds> read_asctime(std::string_view v) {
  if (v.size() != 24 || v[3] != ' ' || v[7] != ' ' || v[10] != ' ' || v[19] != ' ' ||
      !is_one_of(v.substr(0, 3), kDayNames) || (v[8] == ' ' && v[9] == ' ')) {
    return std::nullopt;
  }
  const auto year = digits(v.substr(20, 4));
  if (!year) return std::nullopt;
  return to_time({*year, v.substr(4, 3), v.substr(8, 2), v.substr(11, 8)});
}

// The same calendar day and time `kTwoDigitYearWindow` later (29 February: the 28th).
chr::sys_seconds fifty_years_after(chr::sys_seconds time) {
  const chr::sys_days day = chr::floor<chr::days>(time);
  chr::year_month_day later = chr::year_month_day(day) + kTwoDigitYearWindow;
  if (!later.ok()) later = later.year() / later.month() / chr::last;
  return chr::sys_days(later) + (time - day);
}

// "Sunday, 06-Nov-94 08:49:37 GMT": of the years that end in the two digits, the latest that
// puts the time no more than 50 years after `received`.
std::optional<chr::sys_seconds> read_rfc850_date(std::string_view v, chr::sys_seconds received) {
  const std::size_t comma = v.find(", ");
  if (comma == std::string_view::npos || !is_one_of(v.substr(0, comma), kLongDayNames)) return std::nullopt;
  const std::string_view rest = v.substr(comma + 2);
  if (rest.size() != 22 || rest[2] != '-' || rest[6] != '-' || rest[9] != ' ' || rest.substr(18) != " GMT") {
    return std::nullopt;
  }
  const auto two_digits = digits(rest.substr(7, 2));
  if (!two_digits) return std::nullopt;
  const chr::sys_seconds latest = fifty_years_after(received);
  const int latest_year = static_cast<int>(chr::year_month_day(chr::floor<chr::days>(latest)).year());
  // The candidate in the latest year's century, or the century before when that is too late.
  const int year = latest_year - latest_year % 100 + *two_digits;
  auto at = [&](int y) { return to_time({y, rest.substr(3, 3), rest.substr(0, 2), rest.substr(10, 8)}); };
  auto time = at(year);
  // Too late, or a day that year lacks (29-Feb-00 when the candidate is 2100).
  if (!time || *time > latest) time = at(year - 100);
  return time;
}

std::string_view trim_ows(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The last time the text form can hold (an HTTP-date's year has four digits).
constexpr chr::sys_seconds kLatest = chr::sys_days(chr::year{9999} / 12 / 31) + chr::seconds(86'399);

std::optional<chr::sys_seconds> read_retry_after(std::string_view value, chr::sys_seconds received) {
  value = trim_ows(value);
  if (value.empty()) return std::nullopt;
  if (std::all_of(value.begin(), value.end(), is_ascii_digit)) {
    std::int64_t seconds = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
    if (ec != std::errc() || received > kLatest || seconds > (kLatest - received).count()) return std::nullopt;
    return received + chr::seconds(seconds);
  }
  if (auto time = read_imf_fixdate(value)) return time;
  if (auto time = read_rfc850_date(value, received)) return time;
  return read_asctime(value);
}

}  // namespace

std::optional<std::string> retry_after_time_text(std::string_view value, chr::system_clock::time_point received) {
  const auto time = read_retry_after(value, chr::floor<chr::seconds>(received));
  if (!time || *time > kLatest) return std::nullopt;
  const chr::sys_days day = chr::floor<chr::days>(*time);
  const chr::year_month_day date(day);
  const chr::hh_mm_ss clock(*time - day);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02} UTC", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), clock.hours().count(),
                     clock.minutes().count(), clock.seconds().count());
}

}  // namespace morvi::acme
