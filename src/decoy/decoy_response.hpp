#pragma once
// A finished decoy answer and the pieces every answer is built from: the response head with
// its fixed header order and the small HTML status page. The connection task writes the
// response (head, then body) under the decoy write time-out and closes the connection.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/unique_fd.hpp"

namespace morvi::decoy {

// Nothing follows the head: every answer to HEAD, and every 304.
struct BodyNone {};
// Status pages, redirects, the not-found page, generated files and slices of them.
struct BodyBytes {
  std::string octets;
};
// A file of the configured root, whole or one range: `length` octets from `offset`.
struct BodyFileRegion {
  UniqueFd file;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};
// One part of a multipart/byteranges body: its part header, then `length` octets of the
// source from `offset`.
struct DecoyPart {
  std::string header;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};
// The source of part data: the octets of a generated file, or an open file of the root.
using DecoyBodySource = std::variant<std::string, UniqueFd>;
struct BodyMultipart {
  std::vector<DecoyPart> parts;
  std::string closing;
  DecoyBodySource source;
};
using DecoyBody = std::variant<BodyNone, BodyBytes, BodyFileRegion, BodyMultipart>;

struct DecoyResponse {
  std::uint16_t status = 0;
  std::string head;  // status line, header lines, empty line
  DecoyBody body;
};

struct ResponseHeadFields {
  std::optional<std::uint64_t> content_length;
  std::optional<std::string> content_type;
  std::optional<std::string> last_modified;
  std::optional<std::string> etag;
  std::optional<std::string> location;
  std::optional<std::string> content_range;
  bool accept_ranges = false;
};

// "OK", "Not Found", ...; "Error" for codes outside the table.
std::string_view reason_phrase(std::uint16_t code);

// The head: status line (always HTTP/1.1), Server, Date (`now`), then the optional fields in
// the fixed order Content-Type, Content-Length, Location, Last-Modified, Connection: close,
// ETag, Accept-Ranges, Content-Range, and the empty line. No other header is ever sent.
std::string write_response_head(std::uint16_t code, std::string_view server_header, const ResponseHeadFields& fields,
                                std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The HTML status page for `code`, naming the Server header text on its last line.
std::string status_page_body(std::uint16_t code, std::string_view server_header);

// A status page response (Content-Type "text/html" and its Content-Length, plus `extra`
// fields); the body is the page unless `head_only`.
DecoyResponse status_page_response(std::uint16_t code, std::string_view server_header, bool head_only,
                                   ResponseHeadFields extra = {},
                                   std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace morvi::decoy
