/*
 * Turns a status code and a few optional fields into finished answer text. status_page_response
 * drives the rest: it renders the page first because the page's size must stand in the head, then
 * writes the head, then attaches the page or leaves it out. No state is kept between calls, and
 * the time is a parameter, so a fixed `now` gives a repeatable head.
 */
#include "decoy/decoy_response.hpp"

#include <fmt/format.h>

#include "decoy/http_date.hpp"

namespace morvi::decoy {

std::string_view reason_phrase(std::uint16_t code) {
  switch (code) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Not Allowed";
    case 416: return "Requested Range Not Satisfiable";
    default: return "Error";
  }
}

// Unset fields leave no line at all. Values go in verbatim, so none may contain CR or LF, which
// would end its header line early.
std::string write_response_head(std::uint16_t code, std::string_view server_header, const ResponseHeadFields& fields,
                                std::chrono::system_clock::time_point now) {
  std::string head;
  head.reserve(256);
  fmt::format_to(std::back_inserter(head), "HTTP/1.1 {} {}\r\nServer: {}\r\nDate: {}\r\n", code, reason_phrase(code),
                 server_header, http_date(now));
  if (fields.content_type) fmt::format_to(std::back_inserter(head), "Content-Type: {}\r\n", *fields.content_type);
  if (fields.content_length) fmt::format_to(std::back_inserter(head), "Content-Length: {}\r\n", *fields.content_length);
  if (fields.location) fmt::format_to(std::back_inserter(head), "Location: {}\r\n", *fields.location);
  if (fields.last_modified) fmt::format_to(std::back_inserter(head), "Last-Modified: {}\r\n", *fields.last_modified);
  head.append("Connection: close\r\n");
  if (fields.etag) fmt::format_to(std::back_inserter(head), "ETag: {}\r\n", *fields.etag);
  if (fields.accept_ranges) head.append("Accept-Ranges: bytes\r\n");
  if (fields.content_range) fmt::format_to(std::back_inserter(head), "Content-Range: {}\r\n", *fields.content_range);
  // This empty line ends the head; body octets follow it directly.
  head.append("\r\n");
  return head;
}

std::string status_page_body(std::uint16_t code, std::string_view server_header) {
  const std::string_view reason = reason_phrase(code);
  return fmt::format(
      "<html>\r\n<head><title>{0} {1}</title></head>\r\n<body>\r\n<center><h1>{0} {1}</h1></center>\r\n"
      "<hr><center>{2}</center>\r\n</body>\r\n</html>\r\n",
      code, reason, server_header);
}

DecoyResponse status_page_response(std::uint16_t code, std::string_view server_header, bool head_only,
                                   ResponseHeadFields extra, std::chrono::system_clock::time_point now) {
  std::string page = status_page_body(code, server_header);
  // Both values replace whatever the caller put in `extra`, so type and length describe this page.
  extra.content_type = "text/html";
  extra.content_length = page.size();
  DecoyResponse response{code, write_response_head(code, server_header, extra, now), BodyNone{}};
  // The page is moved only after its size is in the head. With `head_only`, Content-Length still
  // gives the size of the unsent page.
  if (!head_only) response.body = BodyBytes{std::move(page)};
  return response;
}

}  // namespace morvi::decoy
