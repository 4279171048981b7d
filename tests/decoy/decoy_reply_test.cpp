// Writing decoy answers: file bodies are read on the blocking pool (a pool whose only thread
// is held stops the copy, the event loop does not do the reads itself), a file that shrinks
// under the copy ends its body quietly, and the switched-off decoy sends its 404 page.
#include <gtest/gtest.h>

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <string>

#include "decoy/decoy_reply.hpp"
#include "decoy/site_generator.hpp"
#include "net/blocking_pool.hpp"
#include "tests/support/temp_dir.hpp"

namespace morvi::decoy {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// Takes every write at once and keeps the octets; `on_write` runs before each write.
class RecordingStream final : public net::ByteStream {
 public:
  explicit RecordingStream(asio::any_io_executor executor) : executor_(std::move(executor)) {}
  asio::any_io_executor executor() override { return executor_; }
  asio::awaitable<IoResult> read_some(std::span<std::uint8_t>) override {
    co_return IoResult{asio::error::eof, 0};
  }
  asio::awaitable<IoResult> write_some(std::span<const std::uint8_t> data) override {
    if (on_write) on_write();
    ++writes;
    written.append(reinterpret_cast<const char*>(data.data()), data.size());
    co_return IoResult{{}, data.size()};
  }
  asio::awaitable<IoResult> write_some_gather(std::span<const std::span<const std::uint8_t>> parts) override {
    std::string joined;
    for (const auto& part : parts) joined.append(reinterpret_cast<const char*>(part.data()), part.size());
    co_return co_await write_some(as_bytes(joined));
  }
  void close() override {}

  std::function<void()> on_write;
  std::string written;
  int writes = 0;

 private:
  asio::any_io_executor executor_;
};

std::string pattern(std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return out;
}

class DecoyReply : public ::testing::Test {
 protected:
  void SetUp() override {
    settings_.server_header = "nginx/1.24.0";
    settings_.websocket_path = "/secret";
    settings_.site = std::make_shared<const decoy::DecoySite>(decoy::render_decoy_site(ByteArray<32>{}));
    settings_.root = fs::canonical(dir_);
  }

  void put(const std::string& name, const std::string& data) { std::ofstream(dir_ / name, std::ios::binary) << data; }

  void start(const std::string& request) {
    asio::co_spawn(io_, serve_decoy(stream_, request, settings_, &pool_),
                   [this](std::exception_ptr e, Status s) {
                     ASSERT_FALSE(e);
                     result_.emplace(std::move(s));
                   });
  }
  // Runs until the stream has seen `count` writes (the pool's jobs keep run_one waiting).
  void run_until_writes(int count) {
    while (stream_.writes < count && !result_) io_.run_one();
  }
  std::string body() const { return stream_.written.substr(stream_.written.find("\r\n\r\n") + 4); }

  const testing_support::TempDir temp_{"morvi-decoy-reply-"};
  const fs::path dir_ = temp_.path();
  decoy::DecoySettings settings_;
  net::BlockingPool pool_{1};
  asio::io_context io_;
  RecordingStream stream_{io_.get_executor()};
  std::optional<Status> result_;
};

TEST_F(DecoyReply, FileBodyIsReadOnThePool) {
  const std::string data = pattern(200'000);
  put("big.bin", data);
  std::promise<void> release;
  auto held = release.get_future().share();
  // Once the first buffer is out, the pool's only thread is taken: the rest of the body
  // must wait for it, while the event loop itself has nothing left to run.
  stream_.on_write = [&] {
    if (stream_.writes == 0) pool_.post([held] { held.wait(); });
  };
  start("GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n");
  run_until_writes(1);
  while (io_.poll() > 0) {
  }
  EXPECT_FALSE(result_);
  EXPECT_LT(body().size(), data.size());

  release.set_value();
  io_.run();
  ASSERT_TRUE(result_);
  EXPECT_TRUE(*result_) << result_->error().message();
  EXPECT_TRUE(stream_.written.starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_EQ(body(), data);
}

TEST_F(DecoyReply, FileThatShrinksDuringTheCopyEndsItsBody) {
  const std::string data = pattern(100'000);
  put("shrinking.bin", data);
  stream_.on_write = [&] {
    if (stream_.writes == 0) fs::resize_file(dir_ / "shrinking.bin", 40'000);
  };
  start("GET /shrinking.bin HTTP/1.1\r\nHost: x\r\n\r\n");
  io_.run();
  ASSERT_TRUE(result_);
  EXPECT_TRUE(*result_) << result_->error().message();
  EXPECT_NE(stream_.written.find("Content-Length: 100000\r\n"), std::string::npos);
  EXPECT_EQ(body(), data.substr(0, 40'000));
}

TEST_F(DecoyReply, MultipartOfManyPartsLeavesInFewWrites) {
  const std::string data = pattern(1000);
  put("parts.txt", data);
  std::string specs;
  for (int i = 0; i < 100; ++i) specs += (i ? "," : "") + std::to_string(3 * i) + "-" + std::to_string(3 * i);
  start("GET /parts.txt HTTP/1.1\r\nHost: x\r\nRange: bytes=" + specs + "\r\n\r\n");
  io_.run();
  ASSERT_TRUE(result_ && *result_);
  ASSERT_TRUE(stream_.written.starts_with("HTTP/1.1 206 Partial Content\r\n"));
  const std::string marker = "multipart/byteranges; boundary=";
  const std::size_t at = stream_.written.find(marker);
  ASSERT_NE(at, std::string::npos);
  const std::string boundary = stream_.written.substr(at + marker.size(), 20);
  std::string expected;
  for (int i = 0; i < 100; ++i) {
    const std::string pos = std::to_string(3 * i);
    expected += "\r\n--" + boundary + "\r\nContent-Type: text/plain\r\nContent-Range: bytes " + pos + "-" + pos +
                "/1000\r\n\r\n" + data[3 * i];
  }
  expected += "\r\n--" + boundary + "--\r\n";
  EXPECT_EQ(body(), expected);
  // Two writes per part would be 200 and more; the whole answer fits one buffer.
  EXPECT_LE(stream_.writes, 2);
}

TEST_F(DecoyReply, SwitchedOffDecoySendsThe404Page) {
  settings_.enabled = false;
  put("index.html", "never served");
  start("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  io_.run();
  ASSERT_TRUE(result_ && *result_);
  EXPECT_TRUE(stream_.written.starts_with("HTTP/1.1 404 Not Found\r\n"));
  EXPECT_TRUE(body().starts_with("<html>\r\n<head><title>404 Not Found</title></head>")) << body();
}

}  // namespace
}  // namespace morvi::decoy
