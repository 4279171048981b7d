/*
 * Normalises a copy of the host; white space is trimmed first, since it would otherwise hide
 * trailing dots.
 */
#include "decoy/normalize_host.hpp"

#include "decoy/unicode_text.hpp"

namespace morvi::decoy {

std::string normalize_host(std::string_view host) {
  std::string out(trim_unicode_whitespace(host));
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  while (!out.empty() && out.back() == '.') out.pop_back();
  return out;
}

}  // namespace morvi::decoy
