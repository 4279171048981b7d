#pragma once
// TOML syntax: the text of a configuration file to a document tree, or the reader's error
// rendered for an operator ("TOML parse error at line {}, column {}", the offending line
// with a marker under the position, then the description). A repeated key or a table
// defined twice is described as "duplicate key `{}` in document root" or "duplicate key `{}`
// in table `{}`", naming the table by its dotted name.
//
// toml++ is the syntax layer only; this header keeps its headers out of wider includes.

#include <memory>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace toml {
inline namespace v3 {
class table;
}
}  // namespace toml

namespace morvi::config {

// The text must not start with a byte-order mark (the caller strips it).
Result<std::shared_ptr<toml::table>, std::string> parse_toml_document(std::string_view text);

}  // namespace morvi::config
