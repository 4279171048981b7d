#pragma once
// The answer for one file, generated or from the root: validators (ETag, Last-Modified),
// conditional requests (304), If-Range and byte ranges (206, multipart, 416), and HEAD.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "decoy/decoy_response.hpp"
#include "decoy/request_head.hpp"

namespace morvi::decoy {

// "\"<seconds hex>-<size hex>\"", seconds clamped at 0 for times before the epoch.
std::string make_etag(std::int64_t mtime_seconds, std::uint64_t size);

// Status 200, 206, 304 or 416. `source` holds the whole content (octets) or the open file of
// `size` octets; file bodies travel as regions and are never read here. `head_only` (the
// method is HEAD) keeps the head a GET would get and drops the body.
DecoyResponse serve_with_ranges(std::string_view server_header, const RequestHead& request, bool head_only,
                                std::string_view content_type, DecoyBodySource source, std::int64_t mtime_seconds,
                                std::uint64_t size,
                                std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace morvi::decoy
