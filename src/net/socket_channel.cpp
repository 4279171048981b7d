/*
 * Turns a transport's non-blocking calls into coroutine reads and writes: each tries the transport
 * first, suspends only on WouldBlock until the socket is ready in the direction the transport
 * names, then tries again. The immediate forms make one attempt and return nothing where the
 * others would wait. Socket and transport leave the channel together when handed over, and the
 * null transport pointer left behind makes later reads and writes fail with bad_descriptor.
 */
#include "net/socket_channel.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/lingering_close.hpp"
#include "net/plain_transport.hpp"

namespace morvi::net {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

// The ByteStream form of a transport result: bytes, or 0 with the end of stream or error.
ByteStream::IoResult as_stream_result(const net::IoResult& r) {
  switch (r.status) {
    case IoStatus::Done: return {error_code{}, r.bytes};
    case IoStatus::Ended: return {asio::error::make_error_code(asio::error::eof), 0};
    case IoStatus::Failed: return {r.error, 0};
    case IoStatus::WouldBlock: break;
  }
  // Callers here deal with WouldBlock before they convert a result, since it means waiting and not
  // an outcome to report.
  return {asio::error::make_error_code(asio::error::would_block), 0};
}

}  // namespace

SocketChannel::SocketChannel(tcp::socket socket, std::unique_ptr<Transport> transport)
    : socket_(std::move(socket)), transport_(std::move(transport)) {
  // A socket handed on from one channel to the next is non-blocking already: no second ioctl.
  if (!socket_.non_blocking()) {
    error_code ignored;
    socket_.non_blocking(true, ignored);
  }
}

SocketChannel::~SocketChannel() {
  // After a hand-over the transport is null, so a descriptor that now belongs to another owner is
  // not shut down from here.
  if (transport_ && socket_.is_open()) transport_->shutdown_write();
}

asio::any_io_executor SocketChannel::executor() { return socket_.get_executor(); }

asio::awaitable<error_code> SocketChannel::wait_until(Readiness readiness) {
  const auto kind = readiness == Readiness::Readable ? tcp::socket::wait_read : tcp::socket::wait_write;
  // as_tuple delivers a failed or cancelled wait as a value, where plain use_awaitable would
  // throw.
  auto [ec] = co_await socket_.async_wait(kind, asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

asio::awaitable<ByteStream::IoResult> SocketChannel::read_some(std::span<std::uint8_t> out) {
  // A zero-length recv returns 0, which the plain transport would report as end of stream.
  if (out.empty()) co_return IoResult{};
  for (;;) {
    // Checked on each round, because the channel may have been emptied while this coroutine was
    // suspended.
    if (!transport_) co_return IoResult{asio::error::make_error_code(asio::error::bad_descriptor), 0};
    const net::IoResult r = transport_->read(out);
    if (r.status != IoStatus::WouldBlock) co_return as_stream_result(r);
    if (const error_code ec = co_await wait_until(transport_->read_wants())) co_return IoResult{ec, 0};
  }
}

asio::awaitable<ByteStream::IoResult> SocketChannel::write_some(std::span<const std::uint8_t> data) {
  // The array lives in this coroutine's frame, so the span over it stays valid while the gathered
  // write is suspended.
  const std::span<const std::uint8_t> parts[1] = {data};
  co_return co_await write_some_gather(parts);
}

asio::awaitable<ByteStream::IoResult> SocketChannel::write_some_gather(
    std::span<const std::span<const std::uint8_t>> parts) {
  for (;;) {
    if (!transport_) co_return IoResult{asio::error::make_error_code(asio::error::bad_descriptor), 0};
    const net::IoResult r = transport_->write(parts);
    if (r.status != IoStatus::WouldBlock) co_return as_stream_result(r);
    if (const error_code ec = co_await wait_until(transport_->write_wants())) co_return IoResult{ec, 0};
  }
}

std::optional<ByteStream::IoResult> SocketChannel::read_now(std::span<std::uint8_t> out) {
  if (out.empty()) return IoResult{};
  if (!transport_) return IoResult{asio::error::make_error_code(asio::error::bad_descriptor), 0};
  const net::IoResult r = transport_->read(out);
  if (r.status == IoStatus::WouldBlock) return std::nullopt;
  return as_stream_result(r);
}

std::optional<ByteStream::IoResult> SocketChannel::write_now(std::span<const std::uint8_t> data) {
  if (!transport_) return IoResult{asio::error::make_error_code(asio::error::bad_descriptor), 0};
  const std::span<const std::uint8_t> parts[1] = {data};
  const net::IoResult r = transport_->write(parts);
  if (r.status == IoStatus::WouldBlock) return std::nullopt;
  return as_stream_result(r);
}

void SocketChannel::close() {
  error_code ignored;
  // Comes before the socket is closed, while the descriptor can still carry what the transport
  // holds back.
  if (transport_) transport_->shutdown_write();
  socket_.shutdown(tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
}

void SocketChannel::close_lingering(std::shared_ptr<void> keep) {
  // On this path `keep` is released as the call returns, since there is no descriptor left to
  // linger.
  if (!transport_ || !socket_.is_open()) return close();
  transport_->shutdown_write();
  error_code ec;
  // Gives up the descriptor without closing it and cancels the waits pending on it; from here the
  // linger owns it.
  const int fd = socket_.release(ec);
  if (ec) return close();
  transport_.reset();
  net::close_lingering(EventLoop::of(socket_.get_executor()), fd, std::move(keep));
}

std::pair<tcp::socket, std::unique_ptr<Transport>> SocketChannel::release() {
  return {std::move(socket_), std::move(transport_)};
}

std::shared_ptr<SocketChannel> make_plain_channel(tcp::socket socket) {
  // Taken before the move: argument evaluation order is unspecified, and a moved-from socket no
  // longer has the descriptor.
  const int fd = socket.native_handle();
  return std::make_shared<SocketChannel>(std::move(socket), make_plain_transport(fd));
}

}  // namespace morvi::net
