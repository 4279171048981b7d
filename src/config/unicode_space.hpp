#pragma once
// Unicode White_Space over UTF-8 text, for trimming operator-written values such as ACME
// contacts. Invalid UTF-8 sequences are treated as ordinary (non-space) bytes.

#include <string_view>

namespace morvi::config {

std::string_view trim_unicode_space(std::string_view text);
bool contains_unicode_space(std::string_view text);

}  // namespace morvi::config
