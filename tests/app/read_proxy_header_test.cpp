// The PROXY v2 header read from a real loopback socket: exactly the header is consumed,
// and truncation and silence are told apart.

#include "app/read_proxy_header.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace morvi::app {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

const std::string kSignature("\x0D\x0A\x0D\x0A\x00\x0D\x0A\x51\x55\x49\x54\x0A", 12);

// PROXY over TCP/IPv4 from 203.0.113.9:40000 to 127.0.0.1:8443.
std::string ipv4_header() {
  return kSignature + std::string("\x21\x11\x00\x0C", 4) + std::string("\xCB\x00\x71\x09\x7F\x00\x00\x01", 8) +
         std::string("\x9C\x40\x20\xFB", 4);
}

class ReadProxyHeaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    acceptor_.open(tcp::v4());
    acceptor_.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    acceptor_.listen();
    client_.connect(acceptor_.local_endpoint());
    server_ = acceptor_.accept();
  }

  void read(std::chrono::milliseconds limit) {
    asio::co_spawn(
        io_,
        [this, limit]() -> asio::awaitable<void> {
          outcome_.emplace(co_await read_proxy_header(server_, limit));
        },
        asio::detached);
    for (int i = 0; i < 200 && !outcome_; ++i) {
      io_.run_for(std::chrono::milliseconds(25));
      io_.restart();
    }
    ASSERT_TRUE(outcome_.has_value());
  }

  asio::io_context io_;
  tcp::acceptor acceptor_{io_};
  tcp::socket client_{io_};
  tcp::socket server_{io_};
  std::optional<Result<std::optional<IpAddress>, ProxyHeaderError>> outcome_;
};

// The header is read, its source address taken, and the TLS bytes behind it stay unread.
TEST_F(ReadProxyHeaderTest, ConsumesExactlyTheHeader) {
  const std::string tls_bytes("\x16\x03\x01\x00\x10 client hello...", 21);
  asio::write(client_, asio::buffer(ipv4_header() + tls_bytes));
  read(std::chrono::milliseconds(2000));
  ASSERT_TRUE(*outcome_);
  ASSERT_TRUE(outcome_->value().has_value());
  EXPECT_EQ(outcome_->value()->to_string(), "203.0.113.9");
  std::string rest(tls_bytes.size(), '\0');
  asio::read(server_, asio::buffer(rest));
  EXPECT_EQ(rest, tls_bytes);
}

// A peer that sends 10 bytes and closes: Truncated.
TEST_F(ReadProxyHeaderTest, PeerClosingInsideHeaderIsTruncated) {
  asio::write(client_, asio::buffer(ipv4_header().substr(0, 10)));
  client_.close();
  read(std::chrono::milliseconds(2000));
  ASSERT_FALSE(*outcome_);
  EXPECT_EQ(outcome_->error(), ProxyHeaderError::Truncated);
}

// A peer that sends 10 bytes and waits: Timeout at the limit.
TEST_F(ReadProxyHeaderTest, SilentPeerTimesOut) {
  asio::write(client_, asio::buffer(ipv4_header().substr(0, 10)));
  const auto start = std::chrono::steady_clock::now();
  read(std::chrono::milliseconds(300));
  ASSERT_FALSE(*outcome_);
  EXPECT_EQ(outcome_->error(), ProxyHeaderError::Timeout);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));
}

// A TLS ClientHello where the header should be: NoSignature, without waiting for more.
TEST_F(ReadProxyHeaderTest, ClientHelloInsteadOfHeader) {
  asio::write(client_, asio::buffer(std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03" "abcdefgh", 19)));
  read(std::chrono::milliseconds(2000));
  ASSERT_FALSE(*outcome_);
  EXPECT_EQ(outcome_->error(), ProxyHeaderError::NoSignature);
}

}  // namespace
}  // namespace morvi::app
