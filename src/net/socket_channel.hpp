#pragma once
// An accepted socket with the transport over it, as a ByteStream: each read or write calls
// the transport and, when it would block, awaits the socket readiness it names. The
// connection's first steps (TLS handshake, request head, upgrade answer, decoy) run through
// it; an established WebSocket connection then takes the socket and the transport over and
// drives them from its event loop without coroutines.

#include <memory>
#include <utility>

#include <boost/asio/ip/tcp.hpp>

#include "net/byte_stream.hpp"
#include "net/transport.hpp"

namespace morvi::net {

class SocketChannel : public ByteStream {
 public:
  // The socket is switched to non-blocking mode; the transport works on its descriptor.
  SocketChannel(boost::asio::ip::tcp::socket socket, std::unique_ptr<Transport> transport);
  // A connection dropped before any answer (a request head that never came) still gets what
  // the transport holds back (its TLS session tickets, so the client's next connection can
  // resume) and its orderly end (transport.hpp, shutdown_write). Its socket closes right after.
  ~SocketChannel() override;

  boost::asio::any_io_executor executor() override;
  boost::asio::awaitable<IoResult> read_some(std::span<std::uint8_t> out) override;
  boost::asio::awaitable<IoResult> write_some(std::span<const std::uint8_t> data) override;
  boost::asio::awaitable<IoResult> write_some_gather(std::span<const std::span<const std::uint8_t>> parts) override;
  std::optional<IoResult> read_now(std::span<std::uint8_t> out) override;
  std::optional<IoResult> write_now(std::span<const std::uint8_t> data) override;
  void close() override;
  // Ends the connection after what was written, which the peer may still be reading: see
  // lingering_close.hpp. `keep` is released when the descriptor closes. The channel is empty
  // afterwards.
  void close_lingering(std::shared_ptr<void> keep);

  boost::asio::ip::tcp::socket& socket() { return socket_; }
  Transport& transport() { return *transport_; }

  // Waits until the socket is readable or writable; the error of the wait (cancelled when
  // the socket was closed meanwhile).
  boost::asio::awaitable<boost::system::error_code> wait_until(Readiness readiness);

  // Hands the socket and the transport over; the channel is empty afterwards.
  std::pair<boost::asio::ip::tcp::socket, std::unique_ptr<Transport>> release();

 private:
  using ByteStream::IoResult;

  boost::asio::ip::tcp::socket socket_;
  std::unique_ptr<Transport> transport_;
};

// A plaintext connection's channel (make_plain_transport over the socket).
std::shared_ptr<SocketChannel> make_plain_channel(boost::asio::ip::tcp::socket socket);

}  // namespace morvi::net
