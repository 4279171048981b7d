#pragma once
// A text in double quotes, escaped like a string literal, for messages that show an
// operator's value: "relay.example.com", "a\"b", "tab\there".

#include <string>
#include <string_view>

namespace morvi::config {

// Escapes `"` and `\`, writes \t \r \n \0 for those bytes and \u{hex} for the other control
// characters; every other byte (UTF-8 included) is copied as it is.
std::string quoted_text(std::string_view text);

}  // namespace morvi::config
