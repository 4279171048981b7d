// The decoy's answer to any request head, from the site rendered in memory from a fixed seed
// (no root directory), at a fixed time. Properties: the status is one the decoy sends; the
// head is well-formed with "Connection: close" and a Content-Length that matches the body
// octets that follow (for HEAD: the body a GET would get); whole files and ranges are the
// site's own octets at the announced offsets; and a HEAD request gets exactly the head of
// the same request made with GET, and no body.
#include <charconv>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "decoy/decoy_handler.hpp"
#include "decoy/request_head.hpp"
#include "decoy/site_generator.hpp"
#include "fuzz/fuzz_check.hpp"

namespace {

using namespace morvi::decoy;

const DecoySettings& settings() {
  static const DecoySettings instance = [] {
    morvi::ByteArray<32> seed{};
    seed.fill(0x5A);
    DecoySettings s;
    s.server_header = "nginx/1.24.0";
    s.websocket_path = "/s";
    s.site = std::make_shared<const DecoySite>(render_decoy_site(seed));
    return s;
  }();
  return instance;
}

const auto kNow = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));

std::optional<std::string_view> header(std::string_view head, std::string_view name) {
  std::string key = "\r\n";
  key.append(name).append(": ");
  const std::size_t at = head.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  const std::size_t start = at + key.size();
  return head.substr(start, head.find("\r\n", start) - start);
}

std::uint64_t number(std::string_view text) {
  std::uint64_t value = 0;
  const auto parsed = std::from_chars(text.data(), text.data() + text.size(), value);
  FUZZ_CHECK(parsed.ec == std::errc() && parsed.ptr == text.data() + text.size());
  return value;
}

// The site file of `size` octets whose octets at `offset` are `octets`.
bool is_site_slice(std::string_view octets, std::uint64_t offset, std::uint64_t size) {
  for (const DecoyFile& file : settings().site->files) {
    if (file.content.size() == size && offset <= size && octets.size() <= size - offset &&
        std::string_view(file.content).substr(offset, octets.size()) == octets) {
      return true;
    }
  }
  return false;
}

// "bytes a-b/size" as (a, b, size).
struct ContentRange {
  std::uint64_t first = 0, last = 0, size = 0;
};
ContentRange content_range(std::string_view value) {
  FUZZ_CHECK(value.starts_with("bytes "));
  value.remove_prefix(6);
  const std::size_t dash = value.find('-');
  const std::size_t slash = value.find('/');
  FUZZ_CHECK(dash != std::string_view::npos && slash != std::string_view::npos && dash < slash);
  ContentRange out{number(value.substr(0, dash)), number(value.substr(dash + 1, slash - dash - 1)),
                   number(value.substr(slash + 1))};
  FUZZ_CHECK(out.first <= out.last && out.last < out.size);
  return out;
}

std::string_view required_header(std::string_view head, std::string_view name) {
  const auto value = header(head, name);
  FUZZ_CHECK(value.has_value());
  return *value;
}

// Checks one answer. `with_body`: the request parsed and was not HEAD, so a body follows
// the head (except after a 304).
void check_response(const DecoyResponse& response, bool with_body) {
  const std::string& head = response.head;
  const std::string status_line = "HTTP/1.1 " + std::to_string(response.status) + " " +
                                  std::string(reason_phrase(response.status)) + "\r\n";
  FUZZ_CHECK(head.starts_with(status_line));
  FUZZ_CHECK(head.ends_with("\r\n\r\n") && head.find("\r\n\r\n") == head.size() - 4);
  FUZZ_CHECK(head.find("\r\nConnection: close\r\n") != std::string::npos);
  FUZZ_CHECK(header(head, "Server") == "nginx/1.24.0");

  switch (response.status) {
    case 200: case 206: case 301: case 304: case 400: case 403: case 404: case 405: case 416: break;
    default: FUZZ_CHECK(false);
  }
  const auto length_text = header(head, "Content-Length");
  if (response.status == 304) {
    FUZZ_CHECK(!length_text && std::holds_alternative<BodyNone>(response.body));
    return;
  }
  FUZZ_CHECK(length_text.has_value());
  const std::uint64_t length = number(*length_text);

  if (const auto* bytes = std::get_if<BodyBytes>(&response.body)) {
    FUZZ_CHECK(bytes->octets.size() == length);
    if (response.status == 200) FUZZ_CHECK(is_site_slice(bytes->octets, 0, length));
    if (response.status == 206) {
      const auto range = content_range(required_header(head, "Content-Range"));
      FUZZ_CHECK(range.last - range.first + 1 == length);
      FUZZ_CHECK(is_site_slice(bytes->octets, range.first, range.size));
    }
  } else if (const auto* multipart = std::get_if<BodyMultipart>(&response.body)) {
    FUZZ_CHECK(response.status == 206 && multipart->parts.size() >= 2);
    const auto* source = std::get_if<std::string>(&multipart->source);
    FUZZ_CHECK(source != nullptr);
    std::uint64_t total = multipart->closing.size();
    for (const DecoyPart& part : multipart->parts) {
      FUZZ_CHECK(part.length > 0 && part.offset < source->size() && part.length <= source->size() - part.offset);
      const auto range = content_range(required_header(part.header, "Content-Range"));
      FUZZ_CHECK(range.first == part.offset && range.last - range.first + 1 == part.length);
      FUZZ_CHECK(range.size == source->size());
      total += part.header.size() + part.length;
    }
    FUZZ_CHECK(total == length);
  } else {
    FUZZ_CHECK(std::holds_alternative<BodyNone>(response.body));  // memory mode has no file regions
    FUZZ_CHECK(!with_body);
  }
}

// The head with the 20-digit multipart boundary zeroed: HEAD and GET draw different ones.
std::string without_boundary(std::string head) {
  constexpr std::string_view kMarker = "boundary=";
  const std::size_t at = head.find(kMarker);
  if (at != std::string::npos) head.replace(at + kMarker.size(), 20, 20, '0');
  return head;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view request(reinterpret_cast<const char*>(data), size);
  const auto parsed = parse_request_head(request);
  const DecoyResponse response = handle_decoy_request(request, settings(), kNow);
  // An unparsed head cannot be known to be HEAD: its 400 page always has a body, as has 405.
  const bool head_only = parsed && parsed->method == "HEAD" && response.status != 405;
  check_response(response, !head_only);

  if (parsed && parsed->method == "GET") {
    std::string as_head = "HEAD ";
    as_head.append(request.substr(4));
    const DecoyResponse head_answer = handle_decoy_request(as_head, settings(), kNow);
    check_response(head_answer, false);
    FUZZ_CHECK(head_answer.status == response.status);
    FUZZ_CHECK(without_boundary(head_answer.head) == without_boundary(response.head));
    FUZZ_CHECK(std::holds_alternative<BodyNone>(head_answer.body));
  }
  return 0;
}
