/*
 * Turns a DecoyResponse back into plain data that a test can compare. parse_head splits the
 * serialized head into a status line and an ordered header list, which keeps duplicates and the
 * spelling of names. body_octets flattens whichever body variant the response holds into one
 * string, using read_region for the parts that live in a file. File descriptors stay owned by the
 * response, so it must still be alive when its body is read.
 */
#pragma once
// Helpers for the decoy tests: a response's headers as a list and its body as octets, read
// the way the connection task would write it.

#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "decoy/decoy_response.hpp"

namespace morvi::decoy::testing {

struct ParsedHead {
  std::string status_line;
  std::vector<std::pair<std::string, std::string>> headers;

  // Names are compared exactly, including case, and the first match wins. The pointer refers into
  // this object's list, and nullptr means the header is absent, which differs from present but
  // empty.
  const std::string* get(const std::string& name) const {
    for (const auto& [n, v] : headers) {
      if (n == name) return &v;
    }
    return nullptr;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& h : headers) out.push_back(h.first);
    return out;
  }
};

inline ParsedHead parse_head(const std::string& head) {
  ParsedHead out;
  std::size_t pos = head.find("\r\n");
  out.status_line = head.substr(0, pos);
  pos += 2;
  while (pos < head.size()) {
    const std::size_t end = head.find("\r\n", pos);
    // A line break right at the start of a line is the empty line that ends the head. The loop
    // relies on each line before it ending in CRLF and containing ": ".
    if (end == pos) break;
    const std::string line = head.substr(pos, end - pos);
    const std::size_t colon = line.find(": ");
    out.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
    pos = end + 2;
  }
  return out;
}

inline std::string read_region(int fd, std::uint64_t offset, std::uint64_t length) {
  std::string out(length, '\0');
  // pread leaves the descriptor's own offset alone, so the same body can be read repeatedly. A
  // short read shortens the string and an error empties it, so either shows up as a content
  // mismatch.
  const ssize_t n = ::pread(fd, out.data(), length, static_cast<off_t>(offset));
  out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  return out;
}

inline std::string body_octets(const DecoyResponse& response) {
  if (std::holds_alternative<BodyNone>(response.body)) return {};
  if (const auto* bytes = std::get_if<BodyBytes>(&response.body)) return bytes->octets;
  if (const auto* region = std::get_if<BodyFileRegion>(&response.body)) {
    return read_region(region->file.get(), region->offset, region->length);
  }
  const auto& multipart = std::get<BodyMultipart>(response.body);
  std::string out;
  // Part headers and the closing text already contain their delimiters, so plain concatenation
  // gives the body as sent.
  for (const auto& part : multipart.parts) {
    out += part.header;
    if (const auto* octets = std::get_if<std::string>(&multipart.source)) {
      out += octets->substr(part.offset, part.length);
    } else {
      out += read_region(std::get<UniqueFd>(multipart.source).get(), part.offset, part.length);
    }
  }
  return out + multipart.closing;
}

}  // namespace morvi::decoy::testing
