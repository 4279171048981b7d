/*
 * Moves bytes between a caller's buffers and a connected socket with non-blocking calls, and turns
 * each outcome into an IoResult the event loop can act on. Reads and writes share one errno
 * mapping and simply repeat a call that a signal interrupted. The running total of bytes sendmsg
 * accepted is the base for the progress counts: what the peer has is that total less what the
 * kernel still holds.
 */
#include "net/plain_transport.hpp"

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "net/send_queue.hpp"

namespace morvi::net {

namespace {

// Parts beyond this many wait for the next call; the writer never gathers more at once.
constexpr std::size_t kMaxIovecs = 64;

IoResult from_errno(int error) {
  if (error == EAGAIN || error == EWOULDBLOCK) return IoResult{IoStatus::WouldBlock, 0, {}};
  return IoResult{IoStatus::Failed, 0, boost::system::error_code(error, boost::system::system_category())};
}

class PlainTransport final : public Transport {
 public:
  explicit PlainTransport(int fd) : fd_(fd) {}

  IoResult read(std::span<std::uint8_t> out) override {
    for (;;) {
      const ssize_t n = ::recv(fd_, out.data(), out.size(), 0);
      if (n > 0) return IoResult{IoStatus::Done, static_cast<std::size_t>(n), {}};
      // recv also returns 0 for an empty buffer, so `out` must not be empty or this would pass for
      // the peer's end of stream.
      if (n == 0) return IoResult{IoStatus::Ended, 0, {}};
      if (errno != EINTR) return from_errno(errno);
    }
  }

  IoResult write(std::span<const ByteView> parts) override {
    std::array<iovec, kMaxIovecs> iov;
    std::size_t count = 0;
    for (const ByteView& part : parts) {
      // Parts left out here are not in the returned count, so the caller sees a short write and
      // offers them again.
      if (count == iov.size()) break;
      if (part.empty()) continue;
      iov[count++] = iovec{const_cast<std::uint8_t*>(part.data()), part.size()};
    }
    if (count == 0) return IoResult{IoStatus::Done, 0, {}};
    msghdr message{};
    message.msg_iov = iov.data();
    message.msg_iovlen = count;
    for (;;) {
      // MSG_NOSIGNAL: a peer that has gone fails the write instead of raising SIGPIPE.
      const ssize_t n = ::sendmsg(fd_, &message, MSG_NOSIGNAL);
      if (n >= 0) {
        // The kernel may take only part of what was gathered; just that part counts.
        written_ += static_cast<std::uint64_t>(n);
        return IoResult{IoStatus::Done, static_cast<std::size_t>(n), {}};
      }
      if (errno != EINTR) return from_errno(errno);
    }
  }

  Readiness read_wants() const override { return Readiness::Readable; }
  Readiness write_wants() const override { return Readiness::Writable; }
  bool has_buffered_input() const override { return false; }

  void shutdown_write() override {
    if (write_shut_) return;
    write_shut_ = true;
    (void)::shutdown(fd_, SHUT_WR);
  }

  // Every byte on the wire went through write().
  std::uint64_t written() const override { return written_; }
  std::uint64_t wire_bytes() const override { return written_; }

  std::optional<std::uint64_t> acknowledged() override {
    const std::optional<std::uint64_t> left = unacknowledged_bytes(fd_, write_shut_);
    if (!left) return std::nullopt;
    // The min keeps the unsigned subtraction from wrapping: 1000 written with 300 left gives 700,
    // and 1200 left gives 0.
    return written_ - std::min(*left, written_);
  }

 private:
  int fd_;
  std::uint64_t written_ = 0;
  bool write_shut_ = false;
};

}  // namespace

std::unique_ptr<Transport> make_plain_transport(int fd) { return std::make_unique<PlainTransport>(fd); }

}  // namespace morvi::net
