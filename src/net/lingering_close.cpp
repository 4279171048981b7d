#include "net/lingering_close.hpp"

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include <boost/asio/steady_timer.hpp>

namespace morvi::net {

namespace {

// What one pass of the loop drops for one lingering socket; a peer that sends more is read
// again at the next pass (the watch is level-triggered).
constexpr std::size_t kMaxDropPerPass = 262144;
// Progress is looked at this many times per bound: a peer that stops taking bytes is closed
// within a fifth of the bound after the bound has passed.
constexpr int kChecksPerBound = 5;
constexpr std::chrono::milliseconds kMinCheck{1};

enum class Input { Open, Ended, Failed };

// The kernel's counts for a socket that has stopped sending: bytes not yet acknowledged by the
// peer (its FIN included until the peer has it) and, of those, bytes not yet transmitted.
struct Queued {
  int unacknowledged = 0;
  int untransmitted = 0;
};

bool read_queued(int fd, Queued& out) {
  return ::ioctl(fd, SIOCOUTQ, &out.unacknowledged) == 0 && ::ioctl(fd, SIOCOUTQNSD, &out.untransmitted) == 0;
}

// The connection's state once its sending side is shut.
enum class Shut {
  FinQueued,  // the FIN is queued: the kernel counts it as one more byte not acknowledged
  Reset,      // the connection is gone (reset or timed out): nothing more can arrive
  Other,
};

Shut shut_state(int fd) {
  tcp_info info{};
  socklen_t size = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return Shut::Other;
  switch (info.tcpi_state) {
    case TCP_FIN_WAIT1:
    case TCP_FIN_WAIT2:
    case TCP_CLOSING:
    case TCP_LAST_ACK:
    case TCP_TIME_WAIT: return Shut::FinQueued;
    case TCP_CLOSE: return Shut::Reset;
    default: return Shut::Other;
  }
}

class LingeringClose final : public ReadinessHandler, public std::enable_shared_from_this<LingeringClose> {
 public:
  LingeringClose(EventLoop& loop, int fd, std::shared_ptr<void> keep, std::unique_ptr<LingerEnd> end,
                 std::chrono::nanoseconds bound, std::chrono::nanoseconds cap)
      : loop_(loop),
        fd_(fd),
        keep_(std::move(keep)),
        end_(std::move(end)),
        timer_(loop.context()),
        bound_(bound),
        cap_(cap),
        check_every_(std::max<std::chrono::nanoseconds>(bound / kChecksPerBound, kMinCheck)) {}

  // Dropped with the loop's pending handlers when the loop went away first.
  ~LingeringClose() override {
    if (fd_ >= 0) ::close(fd_);
  }

  void start() {
    (void)::shutdown(fd_, SHUT_WR);
    if (end_) {
      const Shut shut = shut_state(fd_);
      if (shut == Shut::Reset) {
        close_now(End::Forced);
        return;
      }
      fin_queued_ = shut == Shut::FinQueued;
    }
    start_ = last_progress_ = std::chrono::steady_clock::now();
    Queued queued;
    if (!read_queued(fd_, queued)) {
      close_now(End::Unknown);
      return;
    }
    least_unacknowledged_ = queued.unacknowledged;
    const Input input = drop_input();
    if (input == Input::Failed) {
      close_now(End::Forced);
      return;
    }
    peer_closed_ = input == Input::Ended;
    if (peer_closed_ && delivered(queued)) {
      close_now(End::Delivered);
      return;
    }
    if (!peer_closed_ && !loop_.watch(fd_, weak_from_this(), true, false)) {
      close_now(End::Forced);
      return;
    }
    arm();
  }

  void socket_ready(bool readable, bool) override {
    if (fd_ < 0 || peer_closed_ || !readable) return;
    const Input input = drop_input();
    if (input == Input::Failed) {
      close_now(End::Forced);
    } else if (input == Input::Ended) {
      // Nothing more can come in, so nothing can reset the socket: the watch (which would
      // report the end at every pass) goes, the checks go on.
      peer_closed_ = true;
      loop_.unwatch(fd_);
      (void)check();
    }
  }

  // The loop's watches are gone already: only the descriptor is left to close.
  void loop_ended() override {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
    keep_.reset();
    end_.reset();
  }

 private:
  enum class End {
    Delivered,  // the peer has closed its side and has everything (or it is all on its way)
    Forced,     // the bound, the cap, or a reset: what it has not acknowledged never arrives
    Unknown,    // the kernel's counts cannot be read: told as if the peer had everything
  };

  // What the peer has not acknowledged of the bytes written, its FIN aside.
  std::uint64_t data_unacknowledged(const Queued& queued) const {
    const int n = queued.unacknowledged - (fin_queued_ && queued.unacknowledged > 0 ? 1 : 0);
    return n > 0 ? static_cast<std::uint64_t>(n) : 0;
  }

  // A peer that has closed its side sends nothing more: once all is on its way, the kernel
  // delivers the rest without the descriptor. A caller that keeps frames for another way
  // waits until the peer has acknowledged them, so that none is kept for nothing and none
  // lost to a late reset.
  bool delivered(const Queued& queued) const {
    return end_ ? data_unacknowledged(queued) == 0 : queued.untransmitted == 0;
  }

  void arm() {
    timer_.expires_after(check_every_);
    // The pending wait owns the linger; cancelled when it ends early.
    timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (!ec && !self->check()) self->arm();
    });
  }

  // True once the linger has ended.
  bool check() {
    if (fd_ < 0) return true;
    const auto now = std::chrono::steady_clock::now();
    Queued queued;
    if (!read_queued(fd_, queued)) {
      close_now(End::Unknown);
      return true;
    }
    if (queued.unacknowledged < least_unacknowledged_) {
      least_unacknowledged_ = queued.unacknowledged;
      last_progress_ = now;
    }
    if (peer_closed_ && delivered(queued)) {
      close_now(End::Delivered);
      return true;
    }
    if (now - last_progress_ >= bound_ || now - start_ >= cap_) {
      close_now(End::Forced);
      return true;
    }
    return false;
  }

  // Reads and drops what the peer has sent: Ended once it has closed its side, Failed when
  // the socket failed (a reset: nothing is left to save).
  Input drop_input() {
    const std::span<std::uint8_t> buffer = loop_.receive_buffer();
    std::size_t dropped = 0;
    while (dropped < kMaxDropPerPass) {
      const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
      if (n > 0) {
        dropped += static_cast<std::size_t>(n);
      } else if (n == 0) {
        return Input::Ended;
      } else if (errno != EINTR) {
        return errno == EAGAIN || errno == EWOULDBLOCK ? Input::Open : Input::Failed;
      }
    }
    return Input::Open;
  }

  void close_now(End how) {
    if (fd_ < 0) return;
    if (!peer_closed_) loop_.unwatch(fd_);
    if (end_) {
      Queued queued;
      const std::uint64_t left = how == End::Forced && read_queued(fd_, queued) ? data_unacknowledged(queued) : 0;
      if (end_->ended(left)) {
        // The frames go another way: a reset, so that none of them can still arrive here.
        const ::linger abort{1, 0};
        (void)::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
      }
    }
    end_.reset();
    ::close(std::exchange(fd_, -1));
    keep_.reset();
    timer_.cancel();
  }

  EventLoop& loop_;
  int fd_;
  std::shared_ptr<void> keep_;
  std::unique_ptr<LingerEnd> end_;
  boost::asio::steady_timer timer_;
  const std::chrono::nanoseconds bound_;
  const std::chrono::nanoseconds cap_;
  const std::chrono::nanoseconds check_every_;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point last_progress_;
  int least_unacknowledged_ = 0;
  bool peer_closed_ = false;
  bool fin_queued_ = false;
};

}  // namespace

void close_lingering(EventLoop& loop, int fd, std::shared_ptr<void> keep, std::unique_ptr<LingerEnd> end,
                     std::chrono::nanoseconds bound, std::chrono::nanoseconds cap) {
  if (fd < 0) return;
  std::make_shared<LingeringClose>(loop, fd, std::move(keep), std::move(end), bound, cap)->start();
}

}  // namespace morvi::net
