#include "decoy/serve_with_ranges.hpp"

#include <fmt/format.h>

#include "decoy/byte_ranges.hpp"
#include "decoy/http_date.hpp"
#include "decoy/multipart_boundary.hpp"
#include "decoy/unicode_text.hpp"

namespace morvi::decoy {
namespace {

constexpr std::string_view kBytesUnit = "bytes=";

// Validators are compared as texts, octet for octet: no list parsing, no weak comparison,
// no "*", no date arithmetic. This is what makes a cached copy valid only for this file.
bool not_modified(const RequestHead& request, const std::string& etag, const std::string& last_modified) {
  if (request.if_none_match) return *request.if_none_match == etag;
  if (request.if_modified_since) return *request.if_modified_since == last_modified;
  return false;
}

bool if_range_allows(const RequestHead& request, const std::string& etag, const std::string& last_modified) {
  if (!request.if_range) return true;
  const std::string& value = *request.if_range;
  if (value.starts_with('"') || value.starts_with("W/")) return value == etag;
  return value == last_modified;
}

// The body for one range of the source.
DecoyBody slice_body(DecoyBodySource source, const ByteRange& range) {
  if (auto* octets = std::get_if<std::string>(&source)) {
    return BodyBytes{octets->substr(range.start, range.end - range.start)};
  }
  return BodyFileRegion{std::move(std::get<UniqueFd>(source)), range.start, range.end - range.start};
}

DecoyBody whole_body(DecoyBodySource source, std::uint64_t size) {
  if (auto* octets = std::get_if<std::string>(&source)) return BodyBytes{std::move(*octets)};
  return BodyFileRegion{std::move(std::get<UniqueFd>(source)), 0, size};
}

}  // namespace

std::string make_etag(std::int64_t mtime_seconds, std::uint64_t size) {
  const auto seconds = mtime_seconds < 0 ? std::uint64_t{0} : static_cast<std::uint64_t>(mtime_seconds);
  return fmt::format("\"{:x}-{:x}\"", seconds, size);
}

DecoyResponse serve_with_ranges(std::string_view server_header, const RequestHead& request, bool head_only,
                                std::string_view content_type, DecoyBodySource source, std::int64_t mtime_seconds,
                                std::uint64_t size, std::chrono::system_clock::time_point now) {
  const std::string etag = make_etag(mtime_seconds, size);
  const std::string last_modified = http_date(mtime_seconds);

  if (not_modified(request, etag, last_modified)) {
    ResponseHeadFields fields;
    fields.last_modified = last_modified;
    fields.etag = etag;
    fields.accept_ranges = true;
    return DecoyResponse{304, write_response_head(304, server_header, fields, now), BodyNone{}};
  }

  RangeListResult ranges{RangeOutcome::Ignore, {}};
  if (if_range_allows(request, etag, last_modified) && request.range && request.range->size() >= 7 &&
      equals_ignore_ascii_case(std::string_view(*request.range).substr(0, kBytesUnit.size()), kBytesUnit)) {
    ranges = parse_range_list(std::string_view(*request.range).substr(kBytesUnit.size()), size);
  }

  if (ranges.outcome == RangeOutcome::Invalid) {
    ResponseHeadFields fields;
    fields.content_range = fmt::format("bytes */{}", size);
    return status_page_response(416, server_header, head_only, std::move(fields), now);
  }

  ResponseHeadFields fields;
  fields.last_modified = last_modified;
  fields.etag = etag;
  if (ranges.outcome == RangeOutcome::Ignore) {
    fields.content_type = std::string(content_type);
    fields.content_length = size;
    fields.accept_ranges = true;
    DecoyResponse response{200, write_response_head(200, server_header, fields, now), BodyNone{}};
    if (!head_only) response.body = whole_body(std::move(source), size);
    return response;
  }

  if (ranges.ranges.size() == 1) {
    const ByteRange& range = ranges.ranges.front();
    fields.content_type = std::string(content_type);
    fields.content_length = range.end - range.start;
    fields.content_range = fmt::format("bytes {}-{}/{}", range.start, range.end - 1, size);
    DecoyResponse response{206, write_response_head(206, server_header, fields, now), BodyNone{}};
    if (!head_only) response.body = slice_body(std::move(source), range);
    return response;
  }

  // The counter advances for HEAD too, so HEAD and GET stay indistinguishable.
  const std::string boundary = fmt::format("{:020}", next_multipart_boundary());
  BodyMultipart multipart;
  multipart.parts.reserve(ranges.ranges.size());
  std::uint64_t length = 0;
  for (const ByteRange& range : ranges.ranges) {
    DecoyPart part;
    part.header = fmt::format("\r\n--{}\r\nContent-Type: {}\r\nContent-Range: bytes {}-{}/{}\r\n\r\n", boundary,
                              content_type, range.start, range.end - 1, size);
    part.offset = range.start;
    part.length = range.end - range.start;
    length += part.header.size() + part.length;
    multipart.parts.push_back(std::move(part));
  }
  multipart.closing = fmt::format("\r\n--{}--\r\n", boundary);
  length += multipart.closing.size();
  fields.content_type = fmt::format("multipart/byteranges; boundary={}", boundary);
  fields.content_length = length;
  DecoyResponse response{206, write_response_head(206, server_header, fields, now), BodyNone{}};
  if (!head_only) {
    multipart.source = std::move(source);
    response.body = std::move(multipart);
  }
  return response;
}

}  // namespace morvi::decoy
