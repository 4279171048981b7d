#include "net/lingering_close.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <boost/asio/steady_timer.hpp>

namespace morvi::net {

namespace {

// What one pass of the loop drops for one lingering socket; a peer that sends more is read
// again at the next pass (the watch is level-triggered).
constexpr std::size_t kMaxDropPerPass = 262144;

class LingeringClose final : public ReadinessHandler, public std::enable_shared_from_this<LingeringClose> {
 public:
  LingeringClose(EventLoop& loop, int fd, std::shared_ptr<void> keep)
      : loop_(loop), fd_(fd), keep_(std::move(keep)), timer_(loop.context()) {}

  // Dropped with the loop's pending handlers when the loop went away first.
  ~LingeringClose() override {
    if (fd_ >= 0) ::close(fd_);
  }

  void start(std::chrono::nanoseconds bound) {
    (void)::shutdown(fd_, SHUT_WR);
    if (drop_input() || !loop_.watch(fd_, weak_from_this(), true, false)) {
      close_now();
      return;
    }
    // The pending wait owns the linger; cancelled early when the peer closes first.
    timer_.expires_after(bound);
    timer_.async_wait([self = shared_from_this()](const boost::system::error_code&) { self->close_now(); });
  }

  void socket_ready(bool readable, bool) override {
    if (fd_ >= 0 && readable && drop_input()) close_now();
  }

  // The loop's watches are gone already: only the descriptor is left to close.
  void loop_ended() override {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
    keep_.reset();
  }

 private:
  // Reads and drops what the peer has sent; true once it has closed its side (or the socket
  // failed): nothing is left to wait for.
  bool drop_input() {
    const std::span<std::uint8_t> buffer = loop_.receive_buffer();
    std::size_t dropped = 0;
    while (dropped < kMaxDropPerPass) {
      const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
      if (n > 0) {
        dropped += static_cast<std::size_t>(n);
      } else if (n == 0) {
        return true;
      } else if (errno != EINTR) {
        return errno != EAGAIN && errno != EWOULDBLOCK;
      }
    }
    return false;
  }

  void close_now() {
    if (fd_ < 0) return;
    loop_.unwatch(fd_);
    ::close(std::exchange(fd_, -1));
    keep_.reset();
    timer_.cancel();
  }

  EventLoop& loop_;
  int fd_;
  std::shared_ptr<void> keep_;
  boost::asio::steady_timer timer_;
};

}  // namespace

void close_lingering(EventLoop& loop, int fd, std::shared_ptr<void> keep, std::chrono::nanoseconds bound) {
  if (fd < 0) return;
  std::make_shared<LingeringClose>(loop, fd, std::move(keep))->start(bound);
}

}  // namespace morvi::net
