#pragma once
// The client side of one WebSocket connection, over plain TCP or TLS 1.3, built for load:
// non-blocking socket I/O driven by readiness waits of the connection's own io_context,
// OpenSSL reading and writing the socket directly (no intermediate copies), one reusable
// input buffer that frames are parsed in place from, and one reusable output buffer.
//
// A connection belongs to one thread. During set-up, send() and receive() do one message at a
// time; afterwards a reader loop uses fill()/next_message() and a single writer loop owns the
// output buffer (out(), flush()). The reader hands its few replies (pongs) to the writer
// through queue_control().

#include <array>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.hpp"

struct ssl_ctx_st;
struct ssl_st;

namespace relay_load {

inline constexpr std::uint8_t kOpContinuation = 0;
inline constexpr std::uint8_t kOpText = 1;
inline constexpr std::uint8_t kOpBinary = 2;
inline constexpr std::uint8_t kOpClose = 8;
inline constexpr std::uint8_t kOpPing = 9;
inline constexpr std::uint8_t kOpPong = 10;

// One received message; `data` stays valid until the next fill() or receive().
struct WsMessage {
  std::uint8_t opcode = 0;
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
  morvi::ByteView bytes() const { return {data, size}; }
};

class WsConnection {
 public:
  WsConnection(boost::asio::io_context& io, ssl_ctx_st* tls);
  ~WsConnection();
  WsConnection(const WsConnection&) = delete;
  WsConnection& operator=(const WsConnection&) = delete;

  // TCP connect, the TLS handshake (with a TLS context) and the WebSocket upgrade for `path`.
  // Throws std::runtime_error naming the step that failed.
  boost::asio::awaitable<void> open(const std::string& host, unsigned short port, const std::string& path);

  // Set-up: writes one masked message; throws when the connection fails.
  boost::asio::awaitable<void> send(std::uint8_t opcode, morvi::ByteView payload);
  // Set-up: the next Text or Binary message (pings are answered, pongs skipped); throws when
  // the connection closes or fails.
  boost::asio::awaitable<WsMessage> receive();

  // Reads whatever the socket has, waiting until there is something: false once the
  // connection has ended. Earlier messages' bytes may move.
  boost::asio::awaitable<bool> fill();
  // The next complete message among the bytes read so far (any opcode), or nothing.
  std::optional<WsMessage> next_message();

  // The writer's buffer: whole frames are appended, flush() writes them all.
  std::vector<std::uint8_t>& out() { return out_; }
  boost::asio::awaitable<bool> flush();
  // Appends one masked frame to out().
  void append_frame(std::uint8_t opcode, morvi::ByteView payload);
  // A frame for the writer to send at its next turn (used by the reader for pongs).
  void queue_control(std::uint8_t opcode, morvi::ByteView payload);
  // Moves the queued control frames into out(); true if there were any.
  bool take_control();

  // Every client frame is masked with this one key (a random value per connection).
  const std::array<std::uint8_t, 4>& mask() const { return mask_; }

  // With TLS: the exported connection binding, the negotiated group and cipher.
  const morvi::Bytes& tls_binding() const { return binding_; }
  std::string tls_group() const;
  std::string tls_cipher() const;

  // The writer parks on this timer; cancelling it wakes the writer.
  boost::asio::steady_timer& wake_timer() { return wake_; }
  boost::asio::any_io_executor executor() { return socket_.get_executor(); }

  // Sends a Close frame if nothing else is half written, then closes the socket. Pending
  // waits end and every later I/O call fails.
  void leave();
  void close();
  bool closed() const { return closed_; }
  // Whether leave() ended the connection (rather than the relay or a failure).
  bool left() const { return left_; }

 private:
  enum class Io { Done, WantRead, WantWrite, Failed };
  struct IoResult {
    Io status;
    std::size_t bytes;
  };
  IoResult read_some(std::uint8_t* into, std::size_t capacity);
  IoResult write_some(const std::uint8_t* from, std::size_t size);
  boost::asio::awaitable<bool> wait_for(Io what);
  boost::asio::awaitable<void> tls_handshake();
  boost::asio::awaitable<void> upgrade(const std::string& host, unsigned short port, const std::string& path);
  void make_room(std::size_t at_least);

  boost::asio::ip::tcp::socket socket_;
  boost::asio::steady_timer wake_;
  ssl_ctx_st* tls_context_;
  ssl_st* ssl_ = nullptr;
  bool closed_ = false;
  bool left_ = false;
  bool flushing_ = false;
  morvi::Bytes binding_;
  std::array<std::uint8_t, 4> mask_{};

  std::vector<std::uint8_t> in_;  // bytes read, [begin_, end_) not yet parsed
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::size_t wanted_ = 0;  // size of the incomplete message at begin_, when known
  std::vector<std::uint8_t> fragments_;
  std::uint8_t fragment_opcode_ = 0;

  std::vector<std::uint8_t> out_;
  std::vector<std::uint8_t> control_;
};

}  // namespace relay_load
