#pragma once
// Reading the text of an ACME error event. The text carries the ACME server's own problem
// document, so the server, not we, decides most of its bytes: nothing here assumes valid
// UTF-8 or any length.

#include <optional>
#include <string>
#include <string_view>

namespace morvi::acme {

// Rate limiting: "urn:ietf:params:acme:error:rateLimited", "rateLimited" or "status: 429".
bool is_acme_rate_limit(std::string_view msg);

// The time after the first "retry after ", cut at ": see", \", ", \n or a comma, at most
// 64 bytes (never inside a UTF-8 character), trimmed; none when absent or empty.
std::optional<std::string> acme_retry_after(std::string_view msg);

// The part of a failure text the WARN line shows: its first 400 characters (UTF-8
// characters, not bytes; a byte that begins no complete character counts as one), so never
// more than 1600 bytes, and never a valid character cut in two.
std::string_view acme_warn_excerpt(std::string_view msg);

}  // namespace morvi::acme
