// The connection task answering with the decoy over a loopback socket: with a root
// directory the answer is made on the blocking pool (a pool whose only thread is busy holds
// it back, the event loop stays free), while the generated site is answered from memory
// without the pool.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "decoy/site_generator.hpp"
#include "net/blocking_pool.hpp"
#include "sessions/serve_connection.hpp"
#include "tests/support/frame_dispatch_stubs.hpp"
#include "tests/support/temp_dir.hpp"

namespace morvi::decoy {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
namespace fs = std::filesystem;

class DecoyServing : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(dir_ / "hello.txt") << "hello";
    context_ = std::make_shared<sessions::SessionContext>();
    context_->config = std::make_shared<config::ServerConfig>();
    context_->tables = std::make_shared<sessions::SessionTables>(1u << 30, 1u << 29);
    context_->handlers = sessions::placeholder_session_handlers();
    context_->blocking_pool = &pool_;
    memory_.server_header = "nginx/1.24.0";
    memory_.websocket_path = "/secret";
    memory_.site = std::make_shared<const DecoySite>(render_decoy_site(ByteArray<32>{}));
    rooted_ = memory_.clone();
    rooted_.root = fs::canonical(dir_);
    limiter_ = net::ConnectionLimiter::create_with_key(Blake3Key{}, net::LimiterCaps{});
    // One listener per configuration, each fixed before the loop runs.
    memory_acceptor_.emplace(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    root_acceptor_.emplace(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    accept_next(*memory_acceptor_, memory_);
    accept_next(*root_acceptor_, rooted_);
    thread_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    io_.stop();
    thread_.join();
  }

  void accept_next(tcp::acceptor& acceptor, const DecoySettings& settings) {
    acceptor.async_accept(io_, [this, &acceptor, &settings](boost::system::error_code ec, tcp::socket socket) {
      if (ec) return;
      const auto peer = socket.remote_endpoint();
      auto executor = socket.get_executor();
      asio::co_spawn(executor,
                     sessions::serve_connection(net::make_plain_channel(std::move(socket)), peer,
                                                std::nullopt, {}, limiter_, context_, settings.clone()),
                     [](std::exception_ptr, Status) {});
      accept_next(acceptor, settings);
    });
  }

  // Sends one request and reads the answer on a thread of its own.
  std::future<std::string> ask(const tcp::acceptor& acceptor, std::string request) {
    return std::async(std::launch::async, [endpoint = acceptor.local_endpoint(), request = std::move(request)] {
      asio::io_context client_io;
      tcp::socket client(client_io);
      client.connect(endpoint);
      asio::write(client, asio::buffer(request));
      std::string out;
      boost::system::error_code ec;
      asio::read(client, asio::dynamic_buffer(out), ec);
      return out;
    });
  }

  const testing_support::TempDir temp_{"morvi-decoy-serving-"};
  const fs::path dir_ = temp_.path();
  net::BlockingPool pool_{1};
  std::shared_ptr<sessions::SessionContext> context_;
  DecoySettings memory_;
  DecoySettings rooted_;
  std::shared_ptr<net::ConnectionLimiter> limiter_;
  asio::io_context io_;
  std::optional<tcp::acceptor> memory_acceptor_;
  std::optional<tcp::acceptor> root_acceptor_;
  std::thread thread_;
};

TEST_F(DecoyServing, RootAnswersWaitForThePoolAndMemoryAnswersDoNot) {
  // Occupy the pool's only thread.
  std::promise<void> release;
  auto released = release.get_future().share();
  pool_.post([released] { released.wait(); });

  auto from_root = ask(*root_acceptor_, "GET /hello.txt HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(from_root.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);

  // Meanwhile the generated site (no root) is answered at once: the event loop is free.
  auto from_memory = ask(*memory_acceptor_, "GET /robots.txt HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_EQ(from_memory.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_TRUE(from_memory.get().starts_with("HTTP/1.1 200 OK\r\n"));

  release.set_value();
  ASSERT_EQ(from_root.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  const std::string answer = from_root.get();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
  EXPECT_TRUE(answer.ends_with("\r\n\r\nhello")) << answer;
}

}  // namespace
}  // namespace morvi::decoy
