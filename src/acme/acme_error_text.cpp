#include "acme/acme_error_text.hpp"

#include <algorithm>
#include <array>

namespace morvi::acme {
namespace {

constexpr std::size_t kRetryAfterMaxBytes = 64;
constexpr std::size_t kWarnMessageMaxChars = 400;

bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The length of the character at the front of `text` (not empty): its lead byte and the
// continuation bytes it announces when they are all there, else 1.
std::size_t utf8_sequence_length(std::string_view text) {
  const auto lead = static_cast<unsigned char>(text[0]);
  std::size_t length = 1;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
  }
  if (length > text.size()) return 1;
  for (std::size_t i = 1; i < length; ++i) {
    if (!is_continuation_byte(text[i])) return 1;
  }
  return length;
}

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
  static constexpr std::array<std::string_view, 5> kTerminators = {": see", "\\\"", "\"", "\\n", ","};
  std::size_t cut = rest.size();
  for (auto t : kTerminators) cut = std::min(cut, rest.find(t));
  rest = rest.substr(0, cut);
  if (rest.size() > kRetryAfterMaxBytes) {
    std::size_t end = kRetryAfterMaxBytes;
    while (end > 0 && is_continuation_byte(rest[end])) --end;
    rest = rest.substr(0, end);
  }
  rest = trim(rest);
  if (rest.empty()) return std::nullopt;
  return std::string(rest);
}

std::string_view acme_warn_excerpt(std::string_view msg) {
  // Counting only lead bytes would let a run of continuation bytes ride along with one
  // character, so a server's invalid UTF-8 could make the line as long as its whole answer.
  // A byte that does not begin a complete sequence counts as a character of its own, as a
  // lossy decoder would replace it, which holds each character to at most 4 bytes.
  std::size_t at = 0;
  for (std::size_t chars = 0; chars < kWarnMessageMaxChars && at < msg.size(); ++chars) {
    at += utf8_sequence_length(msg.substr(at));
  }
  return msg.substr(0, at);
}

}  // namespace morvi::acme
