/*
 * Splits an absolute URI at its delimiters and checks the characters of each part.
 * parse_absolute_uri takes the scheme off the front, then the fragment and the query off the end,
 * hands an authority to parse_authority, and keeps what remains as the path. One bad character
 * fails the whole parse. Percent escapes are checked but not decoded, and letter case is left as
 * written.
 */
#include "core/uri.hpp"

#include "base/ascii.hpp"
#include "core/ip_address.hpp"

namespace morvi::core {
namespace {

bool is_unreserved(char c) { return is_ascii_alpha(c) || is_ascii_digit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool is_sub_delim(char c) {
  switch (c) {
    case '!': case '$': case '&': case '\'': case '(': case ')':
    case '*': case '+': case ',': case ';': case '=':
      return true;
    default:
      return false;
  }
}

// True when every byte of `text` is allowed by `allowed` or is part of a "%" HEXDIG HEXDIG.
template <class Allowed>
bool all_chars(std::string_view text, Allowed allowed) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      // Two digits must follow the sign: "%4" has size 2, which 0 + 2 reaches, so it fails, while
      // "%41" goes on to the digit test.
      if (i + 2 >= text.size()) return false;
      if (!is_ascii_hex(text[i + 1]) || !is_ascii_hex(text[i + 2])) return false;
      i += 2;
    } else if (!allowed(c)) {
      return false;
    }
  }
  return true;
}

bool is_pchar(char c) { return is_unreserved(c) || is_sub_delim(c) || c == ':' || c == '@'; }

// "v" 1*HEXDIG "." 1*( unreserved / sub-delims / ":" )
bool is_ip_future(std::string_view text) {
  // The shortest literal has four characters, such as "v1.a".
  if (text.size() < 4 || (text[0] != 'v' && text[0] != 'V')) return false;
  std::size_t i = 1;
  while (i < text.size() && is_ascii_hex(text[i])) ++i;
  if (i == 1 || i >= text.size() || text[i] != '.') return false;
  ++i;
  if (i == text.size()) return false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (!is_unreserved(c) && !is_sub_delim(c) && c != ':') return false;
  }
  return true;
}

// Fills out as it goes, so out can be half filled when the result is false; the caller then drops
// it. An empty host is accepted here: ":80" gives host "" and port "80".
bool parse_authority(std::string_view authority, UriParts& out) {
  std::string_view rest = authority;
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) {
    const std::string_view userinfo = rest.substr(0, at);
    if (!all_chars(userinfo, [](char c) { return is_unreserved(c) || is_sub_delim(c) || c == ':'; })) {
      return false;
    }
    out.userinfo = userinfo;
    rest = rest.substr(at + 1);
  }

  std::string_view host;
  if (rest.starts_with('[')) {
    const auto close = rest.find(']');
    if (close == std::string_view::npos) return false;
    // For "[::1]:80" close is 4: literal is "::1", host keeps its brackets, and rest becomes
    // ":80".
    const std::string_view literal = rest.substr(1, close - 1);
    if (!parse_ipv6(literal) && !is_ip_future(literal)) return false;
    host = rest.substr(0, close + 1);
    rest = rest.substr(close + 1);
    if (!rest.empty() && rest[0] != ':') return false;
  } else {
    const auto colon = rest.find(':');
    // Without a colon, npos makes this the whole text. An unbracketed "::1" splits into an empty
    // host and the port ":1", which the digit test below refuses.
    host = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon);
    // reg-name (an IPv4 address is a reg-name as far as the characters go).
    if (!all_chars(host, [](char c) { return is_unreserved(c) || is_sub_delim(c); })) return false;
  }
  out.host = host;

  if (!rest.empty()) {  // rest starts with ':'
    const std::string_view port = rest.substr(1);
    for (char c : port) {
      if (!is_ascii_digit(c)) return false;
    }
    // Set even when empty, so "h:" can be told from "h". The range is not tested here.
    out.port = port;
  }
  return true;
}

}  // namespace

std::optional<UriParts> parse_absolute_uri(std::string_view text) {
  UriParts out;

  // scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ) followed by ":"
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || !is_ascii_alpha(text[0])) return std::nullopt;
  for (std::size_t i = 1; i < colon; ++i) {
    const char c = text[i];
    if (!is_ascii_alpha(c) && !is_ascii_digit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  // A host and port alone can pass as a URI: "localhost:8080" has the scheme "localhost" and the
  // path "8080".
  out.scheme = text.substr(0, colon);
  std::string_view rest = text.substr(colon + 1);

  if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
    const std::string_view fragment = rest.substr(hash + 1);
    if (!all_chars(fragment, [](char c) { return is_pchar(c) || c == '/' || c == '?'; })) return std::nullopt;
    out.fragment = fragment;
    rest = rest.substr(0, hash);
  }
  if (const auto question = rest.find('?'); question != std::string_view::npos) {
    const std::string_view query = rest.substr(question + 1);
    if (!all_chars(query, [](char c) { return is_pchar(c) || c == '/' || c == '?'; })) return std::nullopt;
    out.query = query;
    rest = rest.substr(0, question);
  }

  if (rest.starts_with("//")) {
    rest = rest.substr(2);
    const auto slash = rest.find('/');
    const std::string_view authority = rest.substr(0, slash);
    if (!parse_authority(authority, out)) return std::nullopt;
    out.authority = authority;
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
  }
  // With an authority the path is empty or starts with "/"; without one it may be rootless.
  // Either way it is segments of pchars separated by "/".
  if (!all_chars(rest, [](char c) { return is_pchar(c) || c == '/'; })) return std::nullopt;
  out.path = rest;
  return out;
}

}  // namespace morvi::core
