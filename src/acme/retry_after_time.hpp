#pragma once
// The time a Retry-After header names (RFC 9110 section 10.2.3), written the way the ACME
// server's own problem texts write a time ("2015-10-21 07:28:00 UTC"), so that a failure
// text carries it in one form whichever way the server sent it. (An HTTP-date as sent holds
// a comma, where the event task's reading of a retry time stops.) The server chooses every
// byte of the header: anything that is not one of its forms names no time.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace morvi::acme {

// `value` is the field value as sent: delay-seconds, counted from `received`, or an
// HTTP-date in any of its three formats (IMF-fixdate, the obsolete RFC 850 form with its
// two-digit year, asctime). None for anything else, and for a time after the year 9999.
std::optional<std::string> retry_after_time_text(std::string_view value,
                                                 std::chrono::system_clock::time_point received);

}  // namespace morvi::acme
