// Conditional and range requests for one representation, the response head layout and the
// status pages.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "decoy/byte_ranges.hpp"
#include "decoy_test_support.hpp"
#include "decoy/serve_with_ranges.hpp"

namespace morvi::decoy {
namespace {

using testing::body_octets;
using testing::parse_head;

constexpr std::string_view kServer = "nginx/1.24.0";
// This is 100 seconds after kMtime, so the Date header (22:15:00) and Last-Modified (22:13:20)
// differ in the expected heads and swapping the two would show.
const auto kServedAt = std::chrono::system_clock::time_point(std::chrono::seconds(1700000100));
constexpr std::int64_t kMtime = 1700000000;
const std::string kEtag = "\"6553f100-a\"";  // 1700000000 = 0x6553f100, size 10
const std::string kLastModified = "Tue, 14 Nov 2023 22:13:20 GMT";
// Each octet is the digit of its own offset, so an expected body such as "234" reads directly as
// the range 2-4.
const std::string kContent = "0123456789";

// Fills in a plain HTTP/1.1 GET with a Host. The conditional fields stay unset, and tests that
// need them assign them on the returned head.
RequestHead request(std::optional<std::string> range = std::nullopt) {
  RequestHead head;
  head.method = "GET";
  head.target = "/f.txt";
  head.http11 = true;
  head.has_host = true;
  head.range = std::move(range);
  return head;
}

// The size argument follows the content, so a test that passes other content also changes the size
// the ranges are resolved against.
DecoyResponse serve(const RequestHead& head, const std::string& content = kContent, bool head_only = false) {
  return serve_with_ranges(kServer, head, head_only, "text/plain", content, kMtime, content.size(), kServedAt);
}

// Three outcomes are possible: the range is honoured (206), the header is disregarded and the file
// served whole (200), or nothing in it can be used (416). Broken syntax and a start past the end
// both give the same 416.
TEST(ServeWithRanges, RangeTable) {
  struct Case {
    std::string range;
    int status;
    std::string body;                   // for 200 and single 206
    std::string content_range;          // empty: none expected
  };
  // With 10 octets, "-3" starts at 10 - 3 = 7 and "-20" is clipped to the whole file, still as a
  // 206. In "10-20,0-0" the first range starts at the size and is dropped, which leaves a single
  // range and so no multipart body. The embedded NUL needs the explicit length 17 (9 + 1 + 7), and
  // what follows the NUL has no effect. 9223372036854775808 is 2^63, one more than a signed 64-bit
  // value holds, so it is refused as a start, while 2^63 - 1 as an end is merely clipped to 9.
  const Case cases[] = {
      {"bytes=2-4", 206, "234", "bytes 2-4/10"},
      {"bytes=-3", 206, "789", "bytes 7-9/10"},
      {"bytes=7-", 206, "789", "bytes 7-9/10"},
      {"bytes=8-100", 206, "89", "bytes 8-9/10"},
      {"BYTES=0-1", 206, "01", "bytes 0-1/10"},
      {"bytes= 3 - 4 ", 206, "34", "bytes 3-4/10"},
      {"bytes=-20", 206, kContent, "bytes 0-9/10"},
      {"bytes=10-20,0-0", 206, "0", "bytes 0-0/10"},
      {"bytes=0-5,3-9", 200, kContent, ""},  // 13 octets asked of 10: served whole
      {"bytes=0-1,1-2", 200, kContent, ""},  // overlapping ranges: served whole
      {"bytes=0-0,0-0", 200, kContent, ""},
      {"bytes=-2,8-8", 200, kContent, ""},
      {"bytes=", 200, kContent, ""},
      {"items=1-2", 200, kContent, ""},
      {std::string("bytes=0-0\0garbage", 17), 206, "0", "bytes 0-0/10"},
      {"bytes=10-20", 416, "", "bytes */10"},
      {"bytes=   ", 416, "", "bytes */10"},
      {"bytes=abc", 416, "", "bytes */10"},
      {"bytes=1-2,", 416, "", "bytes */10"},
      {"bytes=1", 416, "", "bytes */10"},
      {"bytes=1-2;", 416, "", "bytes */10"},
      {"bytes=- 3", 416, "", "bytes */10"},
      {"bytes=-0", 416, "", "bytes */10"},
      {"bytes=9223372036854775808-", 416, "", "bytes */10"},
      {"bytes=0-9223372036854775807", 206, kContent, "bytes 0-9/10"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    const DecoyResponse response = serve(request(c.range));
    const auto head = parse_head(response.head);
    EXPECT_EQ(response.status, c.status);
    if (c.content_range.empty()) {
      EXPECT_EQ(head.get("Content-Range"), nullptr);
    } else {
      // get() returns a null pointer for an absent header, so the test must stop here before the
      // next line dereferences it.
      ASSERT_NE(head.get("Content-Range"), nullptr);
      EXPECT_EQ(*head.get("Content-Range"), c.content_range);
    }
    // A 416 carries the HTML status page instead of the file, so the file's validators are absent
    // and the length is that of the page. The body column is not compared for these rows.
    if (c.status == 416) {
      EXPECT_EQ(*head.get("Content-Type"), "text/html");
      EXPECT_EQ(head.get("ETag"), nullptr);
      EXPECT_EQ(head.get("Accept-Ranges"), nullptr);
      EXPECT_EQ(*head.get("Content-Length"), "197");
    } else {
      EXPECT_EQ(body_octets(response), c.body);
      EXPECT_EQ(*head.get("Content-Length"), std::to_string(c.body.size()));
      EXPECT_EQ(*head.get("ETag"), kEtag);
      // Partial answers leave Accept-Ranges out; within this branch it belongs to the 200 alone.
      EXPECT_EQ(head.get("Accept-Ranges") != nullptr, c.status == 200);
    }
  }
}

// With no octets at all, an open range from 0 and a suffix range get the empty file as a 200 and
// not a 416. A range starting at 5 is still unsatisfiable.
TEST(ServeWithRanges, EmptyRepresentation) {
  for (const char* range : {"bytes=0-", "bytes=-5"}) {
    const DecoyResponse response = serve(request(range), "");
    EXPECT_EQ(response.status, 200) << range;
    EXPECT_EQ(*parse_head(response.head).get("Content-Length"), "0");
  }
  EXPECT_EQ(serve(request("bytes=5-9"), "").status, 416);
}

TEST(ServeWithRanges, FullAnswerHeadHasTheFixedHeaderOrder) {
  const DecoyResponse response = serve(request());
  EXPECT_EQ(response.status, 200);
  // The whole head is compared as one string because lookups by name would not notice a changed
  // header order or line ending.
  EXPECT_EQ(response.head,
            "HTTP/1.1 200 OK\r\nServer: nginx/1.24.0\r\nDate: Tue, 14 Nov 2023 22:15:00 GMT\r\n"
            "Content-Type: text/plain\r\nContent-Length: 10\r\nLast-Modified: Tue, 14 Nov 2023 22:13:20 GMT\r\n"
            "Connection: close\r\nETag: \"6553f100-a\"\r\nAccept-Ranges: bytes\r\n\r\n");
  EXPECT_EQ(body_octets(response), kContent);
}

// When If-None-Match is present it decides alone: the second row is a 304 although its date
// differs from the file's, and the third is a 200 although its date matches.
TEST(ServeWithRanges, ConditionalRequestsCompareTextsExactly) {
  struct Case {
    std::optional<std::string> inm, ims;
    int status;
  };
  const Case cases[] = {
      {kEtag, std::nullopt, 304},
      {kEtag, "Mon, 01 Jan 2001 00:00:00 GMT", 304},
      {"\"x\", " + kEtag, kLastModified, 200},  // no list parsing; If-Modified-Since not consulted
      {"*", std::nullopt, 200},
      {"W/" + kEtag, std::nullopt, 200},
      {std::nullopt, kLastModified, 304},
      {std::nullopt, "Tuesday, 14-Nov-23 22:13:20 GMT", 200},
      {std::nullopt, "Wed, 15 Nov 2023 22:13:20 GMT", 200},  // later, but not the same text
  };
  for (const auto& c : cases) {
    RequestHead head = request();
    head.if_none_match = c.inm;
    head.if_modified_since = c.ims;
    const DecoyResponse response = serve(head);
    EXPECT_EQ(response.status, c.status) << c.inm.value_or("-") << " / " << c.ims.value_or("-");
    if (c.status == 304) {
      // A 304 has neither Content-Type nor Content-Length, but keeps the validators and
      // Accept-Ranges.
      EXPECT_EQ(response.head,
                "HTTP/1.1 304 Not Modified\r\nServer: nginx/1.24.0\r\nDate: Tue, 14 Nov 2023 22:15:00 GMT\r\n"
                "Last-Modified: Tue, 14 Nov 2023 22:13:20 GMT\r\nConnection: close\r\nETag: \"6553f100-a\"\r\n"
                "Accept-Ranges: bytes\r\n\r\n");
      EXPECT_TRUE(std::holds_alternative<BodyNone>(response.body));
    }
  }
}

// The range is honoured only if If-Range equals the ETag or the Last-Modified text. Any other
// value here, even the weak form of the same tag or text that is no date, yields the full file
// with 200, not an error.
TEST(ServeWithRanges, IfRangeGatesTheRange) {
  const std::pair<std::string, int> cases[] = {
      {kEtag, 206}, {"W/" + kEtag, 200}, {"\"other\"", 200}, {kLastModified, 206}, {"yesterday", 200}};
  for (const auto& [value, status] : cases) {
    RequestHead head = request("bytes=0-1");
    head.if_range = value;
    EXPECT_EQ(serve(head).status, status) << value;
  }
}

TEST(ServeWithRanges, MultipartBodyAndBoundaries) {
  const DecoyResponse first = serve(request("bytes=0-1,4-5"));
  ASSERT_EQ(first.status, 206);
  const auto head = parse_head(first.head);
  const std::string type = *head.get("Content-Type");
  ASSERT_TRUE(type.starts_with("multipart/byteranges; boundary="));
  // The boundary changes from one multipart answer to the next, so it is read from the head and
  // then used to build the expected body.
  const std::string boundary = type.substr(type.find('=') + 1);
  ASSERT_EQ(boundary.size(), 20u);
  // Every delimiter is preceded by CRLF, the first one included, so the body itself starts with an
  // empty line.
  const std::string expected = "\r\n--" + boundary + "\r\nContent-Type: text/plain\r\nContent-Range: bytes 0-1/10\r\n\r\n01" +
                               "\r\n--" + boundary + "\r\nContent-Type: text/plain\r\nContent-Range: bytes 4-5/10\r\n\r\n45" +
                               "\r\n--" + boundary + "--\r\n";
  EXPECT_EQ(body_octets(first), expected);
  // The length covers the delimiters and part headers as well as the four octets of file data.
  EXPECT_EQ(*head.get("Content-Length"), std::to_string(expected.size()));
  EXPECT_EQ(head.get("Accept-Ranges"), nullptr);
  EXPECT_EQ(head.get("Content-Range"), nullptr);
  EXPECT_EQ(head.names(), (std::vector<std::string>{"Server", "Date", "Content-Type", "Content-Length",
                                                    "Last-Modified", "Connection", "ETag"}));

  // HEAD advances the counter too, and gets the same head without a body.
  const DecoyResponse second = serve(request("bytes=0-1,4-5"), kContent, /*head_only=*/true);
  EXPECT_TRUE(std::holds_alternative<BodyNone>(second.body));
  const DecoyResponse third = serve(request("bytes=0-1,4-5"));
  // Reads the boundary as a decimal number, so leading zeros drop out and successive values can be
  // compared by arithmetic.
  const auto boundary_of = [](const DecoyResponse& r) {
    const std::string t = *parse_head(r.head).get("Content-Type");
    return std::stoull(t.substr(t.find('=') + 1));
  };
  // The exact steps of one and two hold only while nothing else in the process builds a multipart
  // answer between these three calls.
  EXPECT_EQ(boundary_of(second), std::stoull(boundary) + 1);
  EXPECT_EQ(boundary_of(third), std::stoull(boundary) + 2);
}

// The three values cover 200, 206 and 416. A multipart range would not fit here, since its
// boundary differs between the two calls and the heads could not be equal.
TEST(ServeWithRanges, HeadGetsTheHeadOfGetWithoutBody) {
  for (const char* range : {"", "bytes=2-4", "bytes=99-"}) {
    // The empty string stands for a request without a Range header, not for an empty header value.
    const auto head = request(*range ? std::optional<std::string>(range) : std::nullopt);
    const DecoyResponse get = serve(head);
    const DecoyResponse head_only = serve(head, kContent, true);
    EXPECT_EQ(get.head, head_only.head) << range;
    EXPECT_TRUE(std::holds_alternative<BodyNone>(head_only.body));
  }
}

TEST(StatusPage, LayoutAndLengthsWithTheDefaultServer) {
  EXPECT_EQ(status_page_body(404, kServer),
            "<html>\r\n<head><title>404 Not Found</title></head>\r\n<body>\r\n<center><h1>404 Not Found</h1>"
            "</center>\r\n<hr><center>nginx/1.24.0</center>\r\n</body>\r\n</html>\r\n");
  // The phrase occurs twice in the page, in the title and the heading, so each extra character
  // adds two octets: "Not Found" has 9 and gives 153, "Moved Permanently" has 17 and gives 153 + 2
  // * 8 = 169. The server name is in the page too, so another kServer would shift all of these.
  const std::pair<std::uint16_t, std::size_t> lengths[] = {{400, 157}, {403, 153}, {404, 153}, {405, 157}, {301, 169}, {416, 197}};
  for (const auto& [code, length] : lengths) EXPECT_EQ(status_page_body(code, kServer).size(), length) << code;
  // A code without a phrase of its own falls back to this generic word.
  EXPECT_EQ(reason_phrase(418), "Error");
  const DecoyResponse page = status_page_response(404, kServer, false, {}, kServedAt);
  EXPECT_EQ(page.head,
            "HTTP/1.1 404 Not Found\r\nServer: nginx/1.24.0\r\nDate: Tue, 14 Nov 2023 22:15:00 GMT\r\n"
            "Content-Type: text/html\r\nContent-Length: 153\r\nConnection: close\r\n\r\n");
}

// The parser takes the list without its "bytes=" prefix and keeps the order asked for. The end is
// exclusive: "3-4" becomes start 3, end 5, and "-2" of 8 octets starts at 6.
TEST(ParseRangeList, ResolvesAgainstSize) {
  const auto result = parse_range_list("0-0, -2, 3-4", 8);
  ASSERT_EQ(result.outcome, RangeOutcome::List);
  ASSERT_EQ(result.ranges.size(), 3u);
  EXPECT_EQ(result.ranges[1].start, 6u);
  EXPECT_EQ(result.ranges[2].start, 3u);
  EXPECT_EQ(result.ranges[2].end, 5u);
  EXPECT_EQ(parse_range_list("0-0, -2, 5-", 8).outcome, RangeOutcome::Ignore);  // 5- overlaps -2
  EXPECT_EQ(parse_range_list("0-0,0-0,0-0", 2).outcome, RangeOutcome::Ignore);  // 3 > 2
  EXPECT_EQ(parse_range_list("5-2", 10).outcome, RangeOutcome::Invalid);
}

// Comma-joined one-octet specs "p-p" for each position.
std::string one_octet_specs(const std::vector<int>& positions) {
  std::string out;
  for (int p : positions) out += (out.empty() ? "" : ",") + std::to_string(p) + "-" + std::to_string(p);
  return out;
}

TEST(ParseRangeList, ManyOrOverlappingRangesAreServedWhole) {
  std::vector<int> disjoint;
  // The even positions 0 to 200 leave a gap between neighbours, and 101 octets are far below the
  // size of 1000. Only the number of ranges can therefore cause the refusal; dropping the last one
  // gives exactly the permitted hundred.
  for (int i = 0; i < 101; ++i) disjoint.push_back(2 * i);
  std::vector<int> hundred(disjoint.begin(), disjoint.end() - 1);
  const auto at_limit = parse_range_list(one_octet_specs(hundred), 1000);
  EXPECT_EQ(at_limit.outcome, RangeOutcome::List);
  EXPECT_EQ(at_limit.ranges.size(), 100u);
  EXPECT_EQ(parse_range_list(one_octet_specs(disjoint), 1000).outcome, RangeOutcome::Ignore);

  // The amplifier: 2,000 copies of one octet, well within the size of the file.
  const std::vector<int> same(2000, 0);
  EXPECT_EQ(parse_range_list(one_octet_specs(same), 3000).outcome, RangeOutcome::Ignore);
  // A broken spec after them still makes the whole header invalid.
  EXPECT_EQ(parse_range_list(one_octet_specs(same) + ",x", 3000).outcome, RangeOutcome::Invalid);

  // Against 20 octets "2-3,0-9" asks for just 12 and "5-9,0-5" for 11, so it is the overlap and
  // not the total that makes them ignored.
  const std::pair<const char*, RangeOutcome> pairs[] = {
      {"0-1,2-3", RangeOutcome::List},    // touching is not overlapping
      {"5-9,0-4", RangeOutcome::List},    // out of order, apart
      {"5-9,0-5", RangeOutcome::Ignore},  // out of order, sharing octet 5
      {"2-3,0-9", RangeOutcome::Ignore},  // one inside another
      {"0-,5-5", RangeOutcome::Ignore},
  };
  for (const auto& [list, outcome] : pairs) EXPECT_EQ(parse_range_list(list, 20).outcome, outcome) << list;
}

}  // namespace
}  // namespace morvi::decoy
