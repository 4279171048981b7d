/*
 * Reads facts out of the text of an ACME error: whether it reports a rate limit, when to retry,
 * and a short excerpt for a log line. The functions are pure and search for fixed substrings. Cuts
 * by length fall between UTF-8 characters.
 */
#include "tls/acme_error_text.hpp"

#include <algorithm>
#include <array>

namespace morvi::tls {
namespace {

constexpr std::size_t kRetryAfterMaxBytes = 64;
constexpr std::size_t kWarnMessageMaxChars = 400;

bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

std::string_view trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\f\v";
  const std::size_t begin = text.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return {};
  return text.substr(begin, text.find_last_not_of(kSpace) - begin + 1);
}

}  // namespace

bool is_acme_rate_limit(std::string_view msg) {
  return msg.find("urn:ietf:params:acme:error:rateLimited") != std::string_view::npos ||
         msg.find("rateLimited") != std::string_view::npos || msg.find("status: 429") != std::string_view::npos;
}

std::optional<std::string> acme_retry_after(std::string_view msg) {
  constexpr std::string_view kMarker = "retry after ";
  const std::size_t at = msg.find(kMarker);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = msg.substr(at + kMarker.size());
  // The doubled backslashes match escaped text: a backslash followed by a quote or by the letter
  // n, not a real newline.
  static constexpr std::array<std::string_view, 5> kTerminators = {": see", "\\\"", "\"", "\\n", ","};
  std::size_t cut = rest.size();
  for (auto t : kTerminators) cut = std::min(cut, rest.find(t));
  rest = rest.substr(0, cut);
  if (rest.size() > kRetryAfterMaxBytes) {
    // rest[end] is the first byte dropped, so end steps back to a character start. A three-byte
    // character at bytes 63 to 65 moves end from 64 to 63 and goes whole.
    std::size_t end = kRetryAfterMaxBytes;
    while (end > 0 && is_continuation_byte(rest[end])) --end;
    rest = rest.substr(0, end);
  }
  rest = trim(rest);
  if (rest.empty()) return std::nullopt;
  return std::string(rest);
}

std::string_view acme_warn_excerpt(std::string_view msg) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < msg.size(); ++i) {
    if (!is_continuation_byte(msg[i])) {
      if (chars == kWarnMessageMaxChars) return msg.substr(0, i);
      ++chars;
    }
  }
  return msg;
}

}  // namespace morvi::tls
