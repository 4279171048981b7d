#pragma once
// Decoding of a request path into the normal components the decoy serves, and the
// percent-encoding of components for redirects.

#include <string>
#include <string_view>
#include <vector>

namespace morvi::decoy {

enum class PathVerdict {
  Ok,
  Bad,     // malformed escape, invalid UTF-8, "..", "/" or "\" or a control character: 400
  Hidden,  // some segment starts with ".": 404
};

struct DecodedPath {
  PathVerdict verdict = PathVerdict::Ok;
  std::vector<std::string> components;  // normal components in order; empty for "/"
};

// Splits `path` (the target before "?" or "#") at "/", skips empty segments and
// percent-decodes each segment ("+" stays "+"). Every segment is checked, so a bad segment
// after a hidden one still makes the path bad.
DecodedPath decode_request_path(std::string_view path);

// The normal components of `path` ("/"-separated; empty, "." and ".." pieces skipped) that
// are valid UTF-8, in order.
std::vector<std::string> collect_normal_components(std::string_view path);

// "/" followed by each component percent-encoded and "/": letters, digits, "-", ".", "_"
// and "~" stay; every other octet becomes "%" and two upper-case hex digits.
std::string redirect_location(const std::vector<std::string>& components);

}  // namespace morvi::decoy
