// The lingering close over a connected loopback pair whose server side has input it never read
// and output the client has not read yet: the client still gets every byte and then the end of
// the stream, also when it reads for much longer than the bound while sending; the descriptor
// and what is kept with it go when the client closes, when the client takes nothing for the
// bound, when the cap passes, or when the loop shuts down, whichever comes first.
#include "net/lingering_close.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/bytes.hpp"

namespace morvi::net {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

// A connected pair as bare descriptors: the server side non-blocking (what a connection hands
// over), the client side blocking.
struct Pair {
  std::optional<asio::io_context> io{std::in_place};
  int server = -1;
  int client = -1;
  std::shared_ptr<int> keep = std::make_shared<int>(0);
  std::weak_ptr<int> kept = keep;

  // `receive_buffer`: the client's SO_RCVBUF when not 0 (small: its window opens in small steps).
  explicit Pair(int receive_buffer = 0) {
    tcp::acceptor acceptor(*io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    tcp::socket connecting(*io), accepted(*io);
    if (receive_buffer > 0) {
      connecting.open(tcp::v4());
      connecting.set_option(asio::socket_base::receive_buffer_size(receive_buffer));
    }
    connecting.connect(acceptor.local_endpoint());
    acceptor.accept(accepted);
    accepted.non_blocking(true);
    server = accepted.release();
    client = connecting.release();
  }
  ~Pair() {
    if (client >= 0) ::close(client);
  }

  EventLoop& loop() { return EventLoop::of(io->get_executor()); }

  // The client sends `n` bytes the server never reads. Unless `only_input`, the server then
  // writes until its socket takes no more; the bytes written (byte i is i % 251).
  std::size_t fill(std::size_t n, bool only_input = false) {
    const Bytes input(n, 0x11);
    EXPECT_EQ(::send(client, input.data(), input.size(), 0), static_cast<ssize_t>(n));
    std::size_t written = 0;
    std::array<std::uint8_t, 65536> block{};
    for (int i = 0; i < 10000 && !only_input; ++i) {
      for (std::size_t k = 0; k < block.size(); ++k) block[k] = static_cast<std::uint8_t>((written + k) % 251);
      const ssize_t sent = ::send(server, block.data(), block.size(), MSG_NOSIGNAL);
      if (sent <= 0) break;
      written += static_cast<std::size_t>(sent);
    }
    return written;
  }

  void close_client() { ::close(std::exchange(client, -1)); }

  // Runs the loop for `d`, or until what is kept is released.
  void run_for(std::chrono::milliseconds d) {
    const auto until = std::chrono::steady_clock::now() + d;
    while (!kept.expired() && std::chrono::steady_clock::now() < until) {
      io->restart();
      io->run_for(5ms);
    }
  }
};

// How a client reads after the cut: `chunk` bytes per `pause` (all at once when 0), sending a
// byte to the server before every read when `poke` (a client's keepalive answers and pings).
struct Pace {
  std::size_t chunk = 65536;
  std::chrono::milliseconds pause{0};
  bool poke = false;
};

// Reads until the end of the stream; the bytes read, checked against the pattern.
std::size_t read_to_the_end(int fd, const Pace& pace = {}) {
  std::size_t total = 0;
  std::array<std::uint8_t, 65536> buffer{};
  for (;;) {
    if (pace.poke) {
      const std::uint8_t ping = 0x89;
      (void)::send(fd, &ping, 1, MSG_NOSIGNAL);
    }
    if (pace.pause > 0ms) std::this_thread::sleep_for(pace.pause);
    const ssize_t n = ::recv(fd, buffer.data(), std::min(buffer.size(), pace.chunk), 0);
    if (n == 0) return total;
    if (n < 0) {
      ADD_FAILURE() << "read failed after " << total << " bytes: " << std::strerror(errno);
      return total;
    }
    for (ssize_t k = 0; k < n; ++k) {
      if (buffer[static_cast<std::size_t>(k)] != (total + static_cast<std::size_t>(k)) % 251) {
        ADD_FAILURE() << "byte " << total + static_cast<std::size_t>(k) << " differs";
        return total;
      }
    }
    total += static_cast<std::size_t>(n);
  }
}

TEST(LingeringClose, AClientStillReadingGetsEveryByteThenTheEndAndItsCloseEndsTheLinger) {
  Pair pair;
  const std::size_t written = pair.fill(100000);
  ASSERT_GT(written, 0u);
  const int fd = pair.server;
  close_lingering(pair.loop(), fd, std::move(pair.keep), nullptr, 10s);
  pair.run_for(50ms);
  EXPECT_TRUE(is_open(fd));
  EXPECT_FALSE(pair.kept.expired());

  // Read after the close, as a client that was busy does: nothing was reset away.
  EXPECT_EQ(read_to_the_end(pair.client), written);
  pair.close_client();
  pair.run_for(2s);
  EXPECT_TRUE(pair.kept.expired()) << "the linger did not end when the client closed";
  EXPECT_FALSE(is_open(fd));
}

// The client reads for several bounds after the cut: the linger lasts while it takes what is
// queued, whether it keeps sending meanwhile or has closed its own side first, and it ends
// once the client closes.
TEST(LingeringClose, AClientThatKeepsReadingSlowlyGetsEveryByteLongAfterTheBound) {
  struct Case {
    const char* name;
    bool poke;         // sends a byte before each read
    bool half_closed;  // shuts its sending side before it reads
  };
  const Case cases[] = {
      {"sending while it reads", true, false},
      {"closed its side, then reads", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair pair;
    const std::size_t written = pair.fill(4096);
    ASSERT_GT(written, 0u);
    if (c.half_closed) {
      ASSERT_EQ(::shutdown(pair.client, SHUT_WR), 0);
    }
    const int fd = pair.server;
    // About 1.5 s of reading against a bound of 200 ms.
    const Pace pace{written / 150 + 1, 10ms, c.poke};
    const auto start = std::chrono::steady_clock::now();
    close_lingering(pair.loop(), fd, std::move(pair.keep), nullptr, 200ms, 20s);
    std::size_t read = 0;
    std::thread client([&] { read = read_to_the_end(pair.client, pace); });
    pair.run_for(10s);
    client.join();
    EXPECT_EQ(read, written);
    EXPECT_GT(std::chrono::steady_clock::now() - start, 1s);
    pair.close_client();
    pair.run_for(2s);
    EXPECT_TRUE(pair.kept.expired()) << "the linger did not end when the client had everything and closed";
    EXPECT_FALSE(is_open(fd));
  }
}

// A client that goes on taking bytes, too slowly to ever finish, holds the descriptor until the
// cap and no longer.
TEST(LingeringClose, TheCapEndsTheLingerOfAClientThatReadsOnAndOn) {
  Pair pair(8192);
  pair.fill(4096);
  const int fd = pair.server;
  const auto start = std::chrono::steady_clock::now();
  close_lingering(pair.loop(), fd, std::move(pair.keep), nullptr, 200ms, 800ms);
  std::atomic<bool> stop{false};
  std::thread client([&] {
    std::array<std::uint8_t, 2048> buffer{};
    while (!stop.load() && ::recv(pair.client, buffer.data(), buffer.size(), 0) > 0) std::this_thread::sleep_for(10ms);
  });
  pair.run_for(5s);
  const auto held = std::chrono::steady_clock::now() - start;
  stop = true;
  ::shutdown(pair.client, SHUT_RDWR);
  client.join();
  EXPECT_TRUE(pair.kept.expired());
  EXPECT_FALSE(is_open(fd));
  EXPECT_GE(held, 800ms);
  EXPECT_LT(held, 2s);
}

TEST(LingeringClose, AClientThatNeitherReadsNorClosesHoldsTheDescriptorNoLongerThanTheBound) {
  for (const bool sending : {false, true}) {
    SCOPED_TRACE(sending ? "the client goes on sending" : "the client is silent");
    Pair pair;
    pair.fill(4096);
    const int fd = pair.server;
    const auto start = std::chrono::steady_clock::now();
    close_lingering(pair.loop(), fd, std::move(pair.keep), nullptr, 300ms);
    while (!pair.kept.expired() && std::chrono::steady_clock::now() - start < 5s) {
      if (sending) {
        // Dropped by the linger: the client's writes keep succeeding until the bound.
        const std::uint8_t more[512] = {};
        if (std::chrono::steady_clock::now() - start < 250ms) {
          EXPECT_EQ(::send(pair.client, more, sizeof more, MSG_NOSIGNAL), 512);
        }
      }
      pair.run_for(10ms);
    }
    const auto held = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(pair.kept.expired());
    EXPECT_FALSE(is_open(fd));
    EXPECT_GE(held, 300ms);
    EXPECT_LT(held, 2s);
  }
}

// What a caller that keeps the frames on their way learns at the end.
struct Told final : LingerEnd {
  std::shared_ptr<std::optional<std::uint64_t>> unacknowledged = std::make_shared<std::optional<std::uint64_t>>();
  bool take;
  explicit Told(bool take_them) : take(take_them) {}
  bool ended(std::uint64_t n) override {
    EXPECT_FALSE(unacknowledged->has_value()) << "told twice";
    *unacknowledged = n;
    return take;
  }
};

// The client stops reading, then reads after the bound, sending nothing. Told how many bytes
// it never acknowledged: a caller that takes their frames gets a reset, so that the client
// gets exactly the bytes it had acknowledged and then the reset; one that does not leaves the
// kernel to deliver the rest, which a client that sends nothing still gets in full.
TEST(LingeringClose, AForcedEndTellsWhatTheClientNeverAcknowledged) {
  for (const bool take : {true, false}) {
    SCOPED_TRACE(take ? "the caller takes the frames" : "the caller leaves them");
    Pair pair(8192);
    const std::size_t written = pair.fill(0, false);
    ASSERT_GT(written, 0u);
    auto told = std::make_unique<Told>(take);
    auto unacknowledged = told->unacknowledged;
    const int fd = pair.server;
    close_lingering(pair.loop(), fd, std::move(pair.keep), std::move(told), 300ms);
    pair.run_for(3s);
    ASSERT_TRUE(pair.kept.expired());
    ASSERT_TRUE(unacknowledged->has_value());
    ASSERT_GT(**unacknowledged, 0u);
    ASSERT_LT(**unacknowledged, written);

    std::size_t read = 0;
    int error = 0;
    std::array<std::uint8_t, 65536> buffer{};
    for (int i = 0; i < 100000; ++i) {
      const ssize_t n = ::recv(pair.client, buffer.data(), buffer.size(), 0);
      if (n <= 0) {
        error = n < 0 ? errno : 0;
        break;
      }
      read += static_cast<std::size_t>(n);
    }
    if (take) {
      EXPECT_EQ(error, ECONNRESET);
      EXPECT_EQ(read, written - **unacknowledged);
    } else {
      EXPECT_EQ(error, 0);
      EXPECT_EQ(read, written);
    }
  }
}

// A client that reads everything and then closes ends the linger with nothing left: the
// caller is told 0, and the client got every byte and a normal end.
TEST(LingeringClose, AClientThatHasEverythingIsToldNothingIsLeft) {
  Pair pair;
  const std::size_t written = pair.fill(100);
  auto told = std::make_unique<Told>(true);
  auto unacknowledged = told->unacknowledged;
  const int fd = pair.server;
  close_lingering(pair.loop(), fd, std::move(pair.keep), std::move(told), 10s);
  std::size_t read = 0;
  std::thread client([&] { read = read_to_the_end(pair.client); });
  pair.run_for(300ms);
  client.join();
  EXPECT_EQ(read, written);
  pair.close_client();
  pair.run_for(3s);
  EXPECT_TRUE(pair.kept.expired());
  EXPECT_EQ(*unacknowledged, std::optional<std::uint64_t>(0));
}

// A client that closes with input unread resets the connection: the linger ends at once and
// says how much never arrived; a loop shutting down tells nothing.
TEST(LingeringClose, AResetEndsItAtOnceAndALoopShutdownTellsNothing) {
  {
    Pair pair(8192);
    const std::size_t written = pair.fill(0);
    auto told = std::make_unique<Told>(true);
    auto unacknowledged = told->unacknowledged;
    const int fd = pair.server;
    close_lingering(pair.loop(), fd, std::move(pair.keep), std::move(told), 10s);
    pair.close_client();  // unread input: a reset
    pair.run_for(2s);
    EXPECT_TRUE(pair.kept.expired());
    ASSERT_TRUE(unacknowledged->has_value());
    EXPECT_GT(**unacknowledged, 0u);
    EXPECT_LT(**unacknowledged, written);
  }
  {
    Pair pair;
    pair.fill(100);
    auto told = std::make_unique<Told>(true);
    auto unacknowledged = told->unacknowledged;
    close_lingering(pair.loop(), pair.server, std::move(pair.keep), std::move(told), 10s);
    pair.run_for(20ms);
    pair.io.reset();
    EXPECT_TRUE(pair.kept.expired());
    EXPECT_FALSE(unacknowledged->has_value());
  }
}

TEST(LingeringClose, AClientThatHasClosedAlreadyEndsItAtOnce) {
  Pair pair;
  pair.fill(100, true);
  pair.close_client();
  const int fd = pair.server;
  close_lingering(pair.loop(), fd, std::move(pair.keep), nullptr, 10s);
  EXPECT_TRUE(pair.kept.expired());
  EXPECT_FALSE(is_open(fd));
}

TEST(LingeringClose, TheLoopShuttingDownClosesTheDescriptor) {
  Pair pair;
  pair.fill(100);
  const int fd = pair.server;
  close_lingering(pair.loop(), fd, std::move(pair.keep), nullptr, 10s);
  pair.run_for(20ms);
  ASSERT_FALSE(pair.kept.expired());
  pair.io.reset();  // without running the loop again
  EXPECT_TRUE(pair.kept.expired());
  EXPECT_FALSE(is_open(fd));
}

}  // namespace
}  // namespace morvi::net
