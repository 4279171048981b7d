// The decoy request handler, from memory and from a root directory.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "decoy/decoy_handler.hpp"
#include "decoy/site_generator.hpp"
#include "decoy_test_support.hpp"
#include "tests/support/temp_dir.hpp"

namespace morvi::decoy {
namespace {

namespace fs = std::filesystem;
using testing::body_octets;
using testing::parse_head;

const auto kNow = std::chrono::system_clock::time_point(std::chrono::seconds(1700000100));

DecoySettings memory_settings() {
  DecoySettings settings;
  settings.server_header = "nginx/1.24.0";
  settings.websocket_path = "/s";
  settings.site = std::make_shared<const DecoySite>(render_decoy_site(ByteArray<32>{}));
  return settings;
}

std::string get(const std::string& target, const std::string& method = "GET") {
  return method + " " + target + " HTTP/1.1\r\nHost: relay.test\r\n\r\n";
}

const std::string& site_file(const DecoySettings& settings, std::string_view name) {
  for (const auto& f : settings.site->files) {
    if (f.name == name) return f.content;
  }
  static const std::string none;
  return none;
}

TEST(DecoyHandlerMemory, AnswerTable) {
  const DecoySettings settings = memory_settings();
  struct Case {
    std::string request;
    int status;
    std::string file;  // expected body from the site; empty: not checked
    std::string content_type;
  };
  const Case cases[] = {
      {get("/"), 200, "index.html", "text/html"},
      {get("/index.html"), 200, "index.html", "text/html"},
      {get("/index.html?x=1"), 200, "index.html", "text/html"},
      {get("//index.html"), 200, "index.html", "text/html"},
      {get("/index.html/"), 404, "404.html", "text/html"},
      {get("/assets"), 301, "", "text/html"},
      {get("/assets/"), 403, "", "text/html"},
      {get("/assets/style.css"), 200, "assets/style.css", "text/css"},
      {get("/favicon.svg"), 200, "favicon.svg", "image/svg+xml"},
      {get("/robots.txt"), 200, "robots.txt", "text/plain"},
      {get("/%41ssets/style.css"), 404, "404.html", "text/html"},  // names are case-sensitive
      {get("/nothing"), 404, "404.html", "text/html"},
      {get("/.env"), 404, "404.html", "text/html"},
      {get("/.git/config"), 404, "", ""},
      {get("/a/.b/c"), 404, "", ""},
      {get("/./index.html"), 404, "", ""},
      {get("/..."), 404, "", ""},
      {get("/a/../b"), 400, "", ""},
      {get("/%2e%2e/x"), 400, "", ""},
      {get("/a%2Fb"), 400, "", ""},
      {get("/a%5cb"), 400, "", ""},
      {get("/%00"), 400, "", ""},
      {get("/%zz"), 400, "", ""},
      {get("/%4"), 400, "", ""},
      {get("/%c2%85"), 400, "", ""},  // U+0085, a C1 control
      {get("/%ff"), 400, "", ""},     // not UTF-8
      {get("/.hidden/%zz"), 400, "", ""},  // bad wins over hidden
      {get("http://relay.test/"), 400, "", ""},
      {get("*", "OPTIONS"), 405, "", ""},
      {get("/", "POST"), 405, "", ""},
      {"GET / HTTP/1.1\r\n\r\n", 400, "", ""},
      {"GET / HTTP/1.0\r\n\r\n", 200, "index.html", "text/html"},
      {"garbage", 400, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    const DecoyResponse response = handle_decoy_request(c.request, settings, kNow);
    EXPECT_EQ(response.status, c.status);
    const auto head = parse_head(response.head);
    EXPECT_EQ(*head.get("Server"), "nginx/1.24.0");
    EXPECT_EQ(*head.get("Connection"), "close");
    if (!c.content_type.empty()) {
      EXPECT_EQ(*head.get("Content-Type"), c.content_type);
    }
    if (!c.file.empty()) {
      EXPECT_EQ(body_octets(response), site_file(settings, c.file));
    }
    EXPECT_EQ(*head.get("Content-Length"), std::to_string(body_octets(response).size()));
  }
}

TEST(DecoyHandlerMemory, RedirectAndHeadBehaviour) {
  const DecoySettings settings = memory_settings();
  const DecoyResponse redirect = handle_decoy_request(get("/assets?q=1"), settings, kNow);
  EXPECT_EQ(*parse_head(redirect.head).get("Location"), "/assets/");
  EXPECT_EQ(body_octets(redirect), status_page_body(301, "nginx/1.24.0"));

  // HEAD: the head of GET (Content-Length included) and no body, for pages and errors alike.
  for (const char* target : {"/", "/assets", "/nothing", "/%zz", "/.env"}) {
    const DecoyResponse get_response = handle_decoy_request(get(target), settings, kNow);
    const DecoyResponse head_response = handle_decoy_request(get(target, "HEAD"), settings, kNow);
    EXPECT_EQ(get_response.head, head_response.head) << target;
    EXPECT_TRUE(std::holds_alternative<BodyNone>(head_response.body)) << target;
  }
  // A head that does not parse carries its body (HEAD cannot be known); a HEAD without Host
  // gets the head of its 400 alone.
  EXPECT_FALSE(std::holds_alternative<BodyNone>(handle_decoy_request("HEAD / HTTP/1.1\r\n", settings, kNow).body));
  const DecoyResponse no_host = handle_decoy_request("HEAD / HTTP/1.1\r\n\r\n", settings, kNow);
  EXPECT_EQ(no_host.status, 400);
  EXPECT_TRUE(std::holds_alternative<BodyNone>(no_host.body));
  // The 404 page from memory carries no validators.
  const auto not_found = parse_head(handle_decoy_request(get("/x"), settings, kNow).head);
  EXPECT_EQ(not_found.get("ETag"), nullptr);
  EXPECT_EQ(not_found.get("Last-Modified"), nullptr);
}

TEST(DecoyHandler, StatusPageBytesForTheSwitchedOffDecoy) {
  const std::string bytes = status_page_bytes(404, memory_settings(), false, kNow);
  EXPECT_EQ(bytes,
            "HTTP/1.1 404 Not Found\r\nServer: nginx/1.24.0\r\nDate: Tue, 14 Nov 2023 22:15:00 GMT\r\n"
            "Content-Type: text/html\r\nContent-Length: 153\r\nConnection: close\r\n\r\n" +
                status_page_body(404, "nginx/1.24.0"));
}

TEST(RedirectLocation, EscapesEverythingButUnreserved) {
  const DecoySettings settings = memory_settings();
  const auto location = [&](const std::vector<std::string>& components) {
    return *parse_head(send_redirect(components, settings, false, kNow).head).get("Location");
  };
  EXPECT_EQ(location({"a b", "x"}), "/a%20b/x/");
  EXPECT_EQ(location({"caf\xc3\xa9"}), "/caf%C3%A9/");
  EXPECT_EQ(location({"A-z_0.9~"}), "/A-z_0.9~/");
}

class DecoyHandlerRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_ / "docs");
    fs::create_directories(root_ / "empty");
    fs::create_directories(root_ / "sub" / "index.html");
    write(root_ / "index.html", "<h1>home</h1>");
    write(root_ / "docs" / "index.html", "docs");
    write(root_ / "data.bin", "0123456789");
    write(root_ / ".secret", "hidden");
    write(base_ / "outside.txt", "outside");
    fs::create_symlink(base_ / "outside.txt", root_ / "escape.txt");
    fs::create_symlink("data.bin", root_ / "inner-link.bin");
    ASSERT_EQ(::mkfifo((root_ / "pipe").c_str(), 0600), 0);
    settings_ = memory_settings();
    settings_.root = root_;
  }
  static void write(const fs::path& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
  }
  DecoyResponse ask(const std::string& target, const std::string& method = "GET") {
    return handle_decoy_request(get(target, method), settings_, kNow);
  }

  const testing_support::TempDir temp_{"morvi-decoy-root-"};
  const fs::path base_ = temp_.path();
  const fs::path root_ = base_ / "root";
  DecoySettings settings_;
};

TEST_F(DecoyHandlerRoot, AnswerTable) {
  struct Case {
    std::string target;
    int status;
    std::string body;  // "" with status 404: the 404 status page
  };
  const Case cases[] = {
      {"/", 200, "<h1>home</h1>"},
      {"/data.bin", 200, "0123456789"},
      {"/inner-link.bin", 200, "0123456789"},
      {"/docs", 301, ""},
      {"/docs/", 200, "docs"},
      {"/empty/", 403, ""},
      {"/sub/", 404, ""},              // index.html is a directory
      {"/data.bin/", 404, ""},
      {"/escape.txt", 404, ""},        // symbolic link out of the root
      {"/.secret", 404, ""},
      {"/pipe", 404, ""},              // must not wait for a writer
      {"/missing", 404, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const DecoyResponse response = ask(c.target);
    EXPECT_EQ(response.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(body_octets(response), c.body);
    } else if (c.status == 404) {
      EXPECT_EQ(body_octets(response), status_page_body(404, "nginx/1.24.0"));
    }
  }
  EXPECT_EQ(*parse_head(ask("/docs?x").head).get("Location"), "/docs/");
  fs::remove(root_ / "index.html");
  EXPECT_EQ(ask("/").status, 403);
}

TEST_F(DecoyHandlerRoot, FilesTravelAsRegionsWithTheirValidators) {
  struct stat status {};
  ASSERT_EQ(::stat((root_ / "data.bin").c_str(), &status), 0);
  const DecoyResponse whole = ask("/data.bin");
  ASSERT_TRUE(std::holds_alternative<BodyFileRegion>(whole.body));
  const auto head = parse_head(whole.head);
  EXPECT_EQ(*head.get("Content-Type"), "application/octet-stream");
  EXPECT_EQ(*head.get("ETag"), fmt::format("\"{:x}-a\"", status.st_mtim.tv_sec));

  const auto ranged = handle_decoy_request(
      "GET /data.bin HTTP/1.1\r\nHost: h\r\nRange: bytes=1-2,-2\r\n\r\n", settings_, kNow);
  ASSERT_EQ(ranged.status, 206);
  ASSERT_TRUE(std::holds_alternative<BodyMultipart>(ranged.body));
  const std::string body = body_octets(ranged);
  EXPECT_NE(body.find("Content-Range: bytes 1-2/10\r\n\r\n12"), std::string::npos);
  EXPECT_NE(body.find("Content-Range: bytes 8-9/10\r\n\r\n89"), std::string::npos);
}

TEST_F(DecoyHandlerRoot, CustomNotFoundPageUpToItsLimit) {
  write(root_ / "404.html", "custom");
  DecoyResponse response = ask("/missing");
  EXPECT_EQ(response.status, 404);
  EXPECT_EQ(body_octets(response), "custom");
  EXPECT_EQ(*parse_head(response.head).get("Content-Type"), "text/html");

  write(root_ / "404.html", std::string(kMaxCustomNotFoundBytes, 'x'));
  EXPECT_EQ(body_octets(ask("/missing")).size(), kMaxCustomNotFoundBytes);

  write(root_ / "404.html", std::string(kMaxCustomNotFoundBytes + 1, 'x'));
  EXPECT_EQ(body_octets(ask("/missing")), status_page_body(404, "nginx/1.24.0"));

  // A page outside the root through a link, or a pipe, is never used.
  fs::remove(root_ / "404.html");
  fs::create_symlink(base_ / "outside.txt", root_ / "404.html");
  EXPECT_EQ(body_octets(ask("/missing")), status_page_body(404, "nginx/1.24.0"));
  fs::remove(root_ / "404.html");
  ASSERT_EQ(::mkfifo((root_ / "404.html").c_str(), 0600), 0);
  EXPECT_EQ(body_octets(ask("/missing")), status_page_body(404, "nginx/1.24.0"));
}

// A directory whose "index.html" is a link that cannot be followed to a file is forbidden
// like one without it, whether the link dangles, loops (directly, through another link, or
// by its absolute name, which takes the walk of our own) or runs through a file. A link out
// of the root stays not found, even when it loops out there; asked for by name, an
// unresolvable link is not found either.
TEST_F(DecoyHandlerRoot, AnIndexLinkThatCannotBeFollowedIsForbidden) {
  const auto index_link = [&](const std::string& dir, const fs::path& target) {
    fs::create_directories(root_ / dir);
    fs::create_symlink(target, root_ / dir / "index.html");
  };
  index_link("dangling", "missing.html");
  index_link("self-loop", "index.html");
  index_link("pair-loop", "other.html");
  fs::create_symlink("index.html", root_ / "pair-loop" / "other.html");
  index_link("absolute-loop", root_ / "absolute-loop" / "index.html");
  index_link("through-file", "../data.bin/index.html");
  fs::create_symlink("loop-outside", base_ / "loop-outside");
  index_link("out-loop", base_ / "loop-outside");
  index_link("rel-out-loop", "../../loop-outside");
  index_link("out-file", base_ / "outside.txt");
  const std::pair<const char*, int> cases[] = {
      {"/dangling/", 403},      {"/self-loop/", 403},     {"/pair-loop/", 403},
      {"/absolute-loop/", 403}, {"/through-file/", 403},  {"/out-loop/", 404},
      {"/rel-out-loop/", 404},  {"/out-file/", 404},      {"/self-loop/index.html", 404},
      {"/absolute-loop/index.html", 404}, {"/self-loop", 301},
  };
  for (const auto& [target, status] : cases) {
    SCOPED_TRACE(target);
    for (const char* method : {"GET", "HEAD"}) {
      SCOPED_TRACE(method);
      const DecoyResponse response = ask(target, method);
      EXPECT_EQ(response.status, status);
      if (std::string_view(method) == "GET" && status != 301) {
        EXPECT_EQ(body_octets(response), status_page_body(status, "nginx/1.24.0"));
      }
    }
  }

  // The root's own index page, looping: "/" is forbidden as when the page is missing.
  fs::remove(root_ / "index.html");
  fs::create_symlink("index.html", root_ / "index.html");
  EXPECT_EQ(ask("/").status, 403);
  fs::remove(root_ / "index.html");
  fs::create_symlink(root_ / "index.html", root_ / "index.html");
  EXPECT_EQ(ask("/").status, 403);
  EXPECT_EQ(ask("/", "HEAD").status, 403);
}

// Whatever a link out of the root leads to (a directory, a file, nothing) is not found
// alike; links that stay inside keep working, and name the content type by their target.
TEST_F(DecoyHandlerRoot, OutsideTheRootIsNotFoundWhateverLiesThere) {
  fs::create_directories(base_ / "etc" / "ssl");
  fs::create_symlink(base_ / "etc", root_ / "out");
  fs::create_symlink("../etc", root_ / "rel-out");
  fs::create_symlink("docs", root_ / "docs-link");
  fs::create_symlink(root_ / "docs" / "index.html", root_ / "page");
  const std::pair<const char*, int> cases[] = {
      {"/out", 404},           {"/out/", 404},          {"/out/ssl", 404},    {"/out/ssl/", 404},
      {"/out/nonexistent", 404}, {"/rel-out/ssl", 404}, {"/rel-out/ssl/", 404}, {"/docs-link", 301},
      {"/docs-link/", 200},    {"/page", 200},
  };
  for (const auto& [target, status] : cases) {
    SCOPED_TRACE(target);
    const DecoyResponse response = ask(target);
    EXPECT_EQ(response.status, status);
    if (status == 404) {
      EXPECT_EQ(body_octets(response), status_page_body(404, "nginx/1.24.0"));
    } else if (status == 200) {
      EXPECT_EQ(body_octets(response), "docs");
    }
  }
  EXPECT_EQ(*parse_head(ask("/page").head).get("Content-Type"), "text/html");
}

// A directory of the path swapped for a link out of the root while requests run: no
// request ever reads the file out there. A check of the resolved path followed by an open
// by name loses this race within a few thousand requests.
TEST_F(DecoyHandlerRoot, SwappingADirectoryForALinkNeverLeadsOut) {
  fs::create_directories(root_ / "d");
  write(root_ / "d" / "page.txt", "inside");
  fs::create_directories(base_ / "away");
  write(base_ / "away" / "page.txt", "OUTSIDE");
  fs::create_symlink(base_ / "away", root_ / "swap");
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    const std::string a = (root_ / "d").string();
    const std::string b = (root_ / "swap").string();
    while (!stop.load(std::memory_order_relaxed)) {
      ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
    }
  });
  int leaks = 0;
  int served = 0;
  for (int i = 0; i < 5000 && leaks == 0; ++i) {
    const DecoyResponse response = ask("/d/page.txt");
    if (response.status != 200) continue;
    ++served;
    if (body_octets(response) != "inside") ++leaks;
  }
  stop = true;
  swapper.join();
  EXPECT_EQ(leaks, 0);
  EXPECT_GT(served, 0);
}

TEST(RootUnusableError, NamesRootAndCause) {
  EXPECT_EQ(root_unusable_error("/srv/nope", std::make_error_code(std::errc::no_such_file_or_directory)).message(),
            "[server.decoy] root /srv/nope unusable: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace morvi::decoy
