// The PROXY v2 header read from a real loopback socket: exactly the header is consumed, a
// short header is Truncated when the peer closes and Timeout when it waits.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <thread>

#include "app/read_proxy_header.hpp"

namespace morvi::app {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// Sends chosen bytes over a loopback connection, runs read_proxy_header on the accepting end, and
// checks both its result and what it left unread. v2_header() builds well-formed headers, and
// run() does the whole exchange on one thread and returns an Outcome. Every run has its own
// io_context and sockets, so no state passes between runs.
const Bytes kSignature = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};

// The length goes out high byte first: a 217-byte block gives 0x00 0xD9. The block must stay below
// 65,536 bytes, as the field has only 16 bits.
Bytes v2_header(std::uint8_t version_command, std::uint8_t family, Bytes block) {
  Bytes out = kSignature;
  out.push_back(version_command);
  out.push_back(family);
  out.push_back(static_cast<std::uint8_t>(block.size() >> 8));
  out.push_back(static_cast<std::uint8_t>(block.size() & 0xFF));
  out.insert(out.end(), block.begin(), block.end());
  return out;
}

struct Outcome {
  // Starts as an error, so a result that was never assigned cannot pass for success.
  Result<std::optional<TcpEndpoint>, ProxyHeaderError> result = fail(ProxyHeaderError::ReadError);
  std::string rest;  // what the stream holds after the header
};

// Sends `bytes` from a client, then closes the write side or keeps waiting.
Outcome run(const Bytes& bytes, bool close_after, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  tcp::socket server = acceptor.accept();
  // This write blocks and nothing reads yet, so `bytes` must fit in the socket buffers.
  asio::write(client, asio::buffer(bytes));
  if (close_after) client.shutdown(tcp::socket::shutdown_send);
  Outcome outcome;
  auto future = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        outcome.result = co_await read_proxy_header(server, limit);
      },
      asio::use_future);
  io.run();
  future.get();
  // The read below wants 64 bytes or end of stream; with the client's write side still open it
  // would block.
  if (!close_after) client.shutdown(tcp::socket::shutdown_send);
  boost::system::error_code ec;
  std::string rest(64, '\0');
  // Reaching end of stream first is normal here: `ec` takes the error instead of an exception, and
  // n counts what arrived. A rest longer than 64 bytes would be cut.
  const std::size_t n = asio::read(server, asio::buffer(rest), ec);
  rest.resize(n);
  outcome.rest = rest;
  return outcome;
}

TEST(ReadProxyHeader, ReadsExactlyTheHeader) {
  Bytes bytes = v2_header(0x21, 0x11, {192, 0, 2, 7, 10, 0, 0, 1, 0x1F, 0x90, 0x01, 0xBB});
  const std::string tail = "GET / HTTP/1.1\r\n";
  bytes.insert(bytes.end(), tail.begin(), tail.end());
  Outcome outcome = run(bytes, true);
  ASSERT_TRUE(outcome.result.ok());
  EXPECT_EQ(*outcome.result, tcp::endpoint(asio::ip::make_address("192.0.2.7"), 8080));
  EXPECT_EQ(outcome.rest, tail);
}

TEST(ReadProxyHeader, LocalHeaderGivesNoAddress) {
  // 0x20 is version 2 with the LOCAL command: a success that carries no endpoint, which differs
  // from an error.
  Outcome outcome = run(v2_header(0x20, 0x00, {}), true);
  ASSERT_TRUE(outcome.result.ok());
  EXPECT_FALSE(outcome.result->has_value());
}

TEST(ReadProxyHeader, ShortOrSlowHeaders) {
  // Ten correct bytes of the twelve, so the input is short but not wrong.
  const Bytes ten(kSignature.begin(), kSignature.begin() + 10);
  Outcome closed = run(ten, true);
  ASSERT_FALSE(closed.result.ok());
  EXPECT_EQ(closed.result.error(), ProxyHeaderError::Truncated);

  const auto started = std::chrono::steady_clock::now();
  Outcome waiting = run(ten, false, std::chrono::milliseconds(200));
  ASSERT_FALSE(waiting.result.ok());
  EXPECT_EQ(waiting.result.error(), ProxyHeaderError::Timeout);
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(200));

  // The block is never read past a refused length.
  Outcome too_long = run(v2_header(0x21, 0x11, Bytes(217, 0)), true);
  ASSERT_FALSE(too_long.result.ok());
  EXPECT_EQ(too_long.result.error(), ProxyHeaderError::TooLong);

  // Sixteen bytes are as many as the signature and the four bytes after it, so the refusal comes
  // from the mismatch at the first byte, not from missing data.
  const Bytes tls_hello = {0x16, 0x03, 0x01, 0x02, 0x00, 0x01, 0x00, 0x01, 0xfc, 0x03, 0x03, 0, 0, 0, 0, 0};
  Outcome not_proxy = run(tls_hello, true);
  ASSERT_FALSE(not_proxy.result.ok());
  EXPECT_EQ(not_proxy.result.error(), ProxyHeaderError::NoSignature);
}

}  // namespace
}  // namespace morvi::app
