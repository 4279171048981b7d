// The plaintext transport and the socket channel over a connected loopback pair: bytes go
// through in order, a gathered write is one write, a full socket reports WouldBlock, a closed
// peer reads as the end of the stream, and the channel reads and writes without waiting.
#include "net/socket_channel.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "net/plain_transport.hpp"

namespace morvi::net {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

struct SocketPair {
  asio::io_context io;
  tcp::socket server{io};
  tcp::socket client{io};
  SocketPair() {
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    client.connect(acceptor.local_endpoint());
    acceptor.accept(server);
  }
};

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

TEST(PlainTransport, ReadsWritesAndReportsTheEndOfTheStream) {
  SocketPair pair;
  pair.server.non_blocking(true);
  auto transport = make_plain_transport(pair.server.native_handle());
  std::array<std::uint8_t, 64> buffer{};

  // Nothing sent yet: the read would block and waits for readability.
  IoResult nothing = transport->read(buffer);
  EXPECT_EQ(nothing.status, IoStatus::WouldBlock);
  EXPECT_EQ(transport->read_wants(), Readiness::Readable);

  asio::write(pair.client, asio::buffer(std::string_view("hello")));
  IoResult got = transport->read(buffer);
  ASSERT_EQ(got.status, IoStatus::Done);
  EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(buffer.data()), got.bytes), "hello");

  // Three parts, one of them empty, arrive as one run of bytes in order.
  const Bytes a = bytes_of("ab"), c = bytes_of("cde");
  const ByteView parts[] = {a, ByteView{}, c};
  IoResult wrote = transport->write(parts);
  ASSERT_EQ(wrote.status, IoStatus::Done);
  EXPECT_EQ(wrote.bytes, 5u);
  std::string received(5, '\0');
  asio::read(pair.client, asio::buffer(received));
  EXPECT_EQ(received, "abcde");

  pair.client.close();
  EXPECT_EQ(transport->read(buffer).status, IoStatus::Ended);
}

TEST(PlainTransport, AFullSocketBlocksTheWriteAndAResetPeerFailsIt) {
  SocketPair pair;
  pair.server.non_blocking(true);
  pair.server.set_option(asio::socket_base::send_buffer_size(4096));
  auto transport = make_plain_transport(pair.server.native_handle());
  const Bytes block(65536, 0x5a);
  const ByteView parts[] = {block};
  IoResult r;
  // The peer reads nothing, so the socket buffers fill within a bounded number of writes.
  for (int i = 0; i < 1000; ++i) {
    r = transport->write(parts);
    if (r.status != IoStatus::Done) break;
  }
  EXPECT_EQ(r.status, IoStatus::WouldBlock);
  EXPECT_EQ(transport->write_wants(), Readiness::Writable);

  // A reset peer (linger 0) makes the next write fail, without a SIGPIPE.
  pair.client.set_option(asio::socket_base::linger(true, 0));
  pair.client.close();
  for (int i = 0; i < 1000 && r.status != IoStatus::Failed; ++i) r = transport->write(parts);
  EXPECT_EQ(r.status, IoStatus::Failed);
  EXPECT_TRUE(r.error);
}

TEST(SocketChannel, AwaitsReadinessAndHandsTheSocketOver) {
  SocketPair pair;
  auto channel = make_plain_channel(std::move(pair.server));
  std::string read_text;
  bool done = false;
  asio::co_spawn(
      pair.io,
      [&]() -> asio::awaitable<void> {
        std::array<std::uint8_t, 16> buffer{};
        auto [ec, n] = co_await channel->read_some(buffer);  // waits: nothing was sent yet
        EXPECT_FALSE(ec);
        read_text.assign(reinterpret_cast<const char*>(buffer.data()), n);
        auto [wec, wn] = co_await channel->write_some(as_bytes("pong"));
        EXPECT_FALSE(wec);
        EXPECT_EQ(wn, 4u);
        done = true;
      },
      asio::detached);
  pair.io.poll();
  EXPECT_FALSE(done);
  asio::write(pair.client, asio::buffer(std::string_view("ping")));
  pair.io.run_for(std::chrono::seconds(5));
  ASSERT_TRUE(done);
  EXPECT_EQ(read_text, "ping");
  std::string answer(4, '\0');
  asio::read(pair.client, asio::buffer(answer));
  EXPECT_EQ(answer, "pong");

  auto [socket, transport] = channel->release();
  EXPECT_TRUE(socket.is_open());
  ASSERT_NE(transport, nullptr);
  asio::write(pair.client, asio::buffer(std::string_view("x")));
  std::array<std::uint8_t, 4> buffer{};
  IoResult r;
  for (int i = 0; i < 1000 && r.status != IoStatus::Done; ++i) {
    r = transport->read(buffer);
    if (r.status == IoStatus::WouldBlock) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(r.status, IoStatus::Done);
  EXPECT_EQ(buffer[0], 'x');
}

// Reads and writes that do not wait: none while nothing has come, the bytes once they are
// there, a write taken at once, and the end of the stream.
TEST(SocketChannel, ReadsAndWritesThatDoNotWait) {
  SocketPair pair;
  auto channel = make_plain_channel(std::move(pair.server));
  std::array<std::uint8_t, 16> buffer{};
  EXPECT_FALSE(channel->read_now(buffer));
  asio::write(pair.client, asio::buffer(std::string_view("ping")));
  std::optional<ByteStream::IoResult> got;
  for (int i = 0; i < 1000 && !got; ++i) {
    got = channel->read_now(buffer);
    if (!got) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->first);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer.data()), got->second), "ping");
  const auto wrote = channel->write_now(as_bytes("pong"));
  ASSERT_TRUE(wrote);
  EXPECT_EQ(wrote->second, 4u);
  std::string answer(4, '\0');
  asio::read(pair.client, asio::buffer(answer));
  EXPECT_EQ(answer, "pong");
  pair.client.close();
  std::optional<ByteStream::IoResult> end;
  for (int i = 0; i < 1000 && !end; ++i) {
    end = channel->read_now(buffer);
    if (!end) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(end);
  EXPECT_EQ(end->second, 0u);
  EXPECT_EQ(end->first, asio::error::eof);
}

}  // namespace
}  // namespace morvi::net
