/*
 * Runs the client side of one WebSocket connection, over plain TCP or TLS, as coroutines on
 * non-blocking I/O. open connects, does the TLS handshake if there is a context, and upgrades;
 * after that, fill gathers bytes in in_ and next_message cuts messages out of them, while frames
 * collect in out_ until flush sends them. read_some and write_some hide the difference between TLS
 * and a plain socket, and report which readiness wait_for must await. closed_ is checked around
 * every wait, so close ends a suspended reader or writer.
 */
#include "ws_connection.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string_view>

#include "tls/tls_server_config.hpp"

namespace relay_load {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Free space kept ahead of each read: one full TLS record.
constexpr std::size_t kReadRoom = 16 * 1024 + 512;
constexpr std::size_t kInitialInput = 64 * 1024;
// Larger messages are a protocol fault here (the relay's own cap is far below).
constexpr std::uint64_t kMaxMessage = 64u << 20;
constexpr std::size_t kMaxResponseHead = 16 * 1024;

// Takes the oldest queued error and drops the rest: the queue belongs to the thread, and leftovers
// could distort a later SSL_get_error on another connection.
std::string openssl_error_text() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "no detail";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

// Draws again if all four bytes are zero. A connection keeps its mask for life, which lets
// PacketBuilder prepare frames that are already masked.
std::array<std::uint8_t, 4> random_mask() {
  thread_local std::mt19937 rng(std::random_device{}());
  std::array<std::uint8_t, 4> m{};
  do {
    const std::uint32_t v = static_cast<std::uint32_t>(rng());
    std::memcpy(m.data(), &v, 4);
  } while (m == std::array<std::uint8_t, 4>{});
  return m;
}

// Appends one final frame in the shortest length form. A 21-byte pong gets 2 header bytes (the
// second is 0x80 | 21 = 0x95) and 4 mask bytes, 27 bytes in all. The payload must not lie in
// `out`, which may move as it grows.
void append_masked_frame(std::vector<std::uint8_t>& out, const std::array<std::uint8_t, 4>& mask,
                         std::uint8_t opcode, morvi::ByteView payload) {
  const std::size_t n = payload.size();
  out.push_back(static_cast<std::uint8_t>(0x80 | opcode));
  if (n < 126) {
    out.push_back(static_cast<std::uint8_t>(0x80 | n));
  } else if (n < 65536) {
    out.push_back(0x80 | 126);
    out.push_back(static_cast<std::uint8_t>(n >> 8));
    out.push_back(static_cast<std::uint8_t>(n));
  } else {
    out.push_back(0x80 | 127);
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(n) >> (8 * i)));
  }
  out.insert(out.end(), mask.begin(), mask.end());
  const std::size_t start = out.size();
  out.resize(start + n);
  for (std::size_t i = 0; i < n; ++i) out[start + i] = payload[i] ^ mask[i & 3];
}

}  // namespace

WsConnection::WsConnection(asio::io_context& io, ssl_ctx_st* tls)
    : socket_(io), wake_(io), tls_context_(tls), mask_(random_mask()) {}

WsConnection::~WsConnection() {
  // SSL_set_fd leaves the descriptor with its owner, so socket_ still closes it afterwards.
  if (ssl_ != nullptr) SSL_free(ssl_);
}

// Throws on any failure. The host must be a numeric address; no name is looked up.
asio::awaitable<void> WsConnection::open(const std::string& host, unsigned short port, const std::string& path) {
  const tcp::endpoint endpoint(asio::ip::make_address(host), port);
  auto [ec] = co_await socket_.async_connect(endpoint, asio::as_tuple(asio::use_awaitable));
  if (ec) throw std::runtime_error("connect: " + ec.message());
  socket_.set_option(tcp::no_delay(true));
  // OpenSSL works on the descriptor directly, so a blocking one would stall every connection on
  // this thread instead of returning WANT_READ or WANT_WRITE.
  socket_.non_blocking(true);
  if (tls_context_ != nullptr) co_await tls_handshake();
  co_await upgrade(host, port, path);
}

asio::awaitable<void> WsConnection::tls_handshake() {
  ssl_ = SSL_new(tls_context_);
  if (ssl_ == nullptr || SSL_set_fd(ssl_, socket_.native_handle()) != 1) {
    throw std::runtime_error("TLS set-up: " + openssl_error_text());
  }
  SSL_set_connect_state(ssl_);
  for (;;) {
    const int r = SSL_do_handshake(ssl_);
    if (r == 1) break;
    const int e = SSL_get_error(ssl_, r);
    if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
      throw std::runtime_error("TLS handshake: " + openssl_error_text());
    }
    const Io wanted = e == SSL_ERROR_WANT_READ ? Io::WantRead : Io::WantWrite;
    const bool ready = co_await wait_for(wanted);
    if (!ready) throw std::runtime_error("TLS handshake: connection closed");
  }
  // The relay derives the same binding from its side of this session.
  auto binding = morvi::tls::export_connection_binding(ssl_);
  // The exporter draws on the finished session's secrets, so this cannot move ahead of the
  // handshake loop.
  if (!binding) throw std::runtime_error("TLS exporter: " + binding.error().message());
  binding_.assign(binding->begin(), binding->end());
}

asio::awaitable<void> WsConnection::upgrade(const std::string& host, unsigned short port, const std::string& path) {
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: " + host + ":" + std::to_string(port) +
                              "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: "
                              "dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  out_.insert(out_.end(), request.begin(), request.end());
  const bool sent = co_await flush();
  if (!sent) throw std::runtime_error("upgrade: request not sent");
  for (;;) {
    const bool more = co_await fill();
    if (!more) throw std::runtime_error("upgrade: connection closed before the response");
    // begin_ stays put until the blank line arrives, so each pass searches the whole head again,
    // and a terminator split over two reads is still found.
    const std::string_view head(reinterpret_cast<const char*>(in_.data() + begin_), end_ - begin_);
    const auto end = head.find("\r\n\r\n");
    if (end == std::string_view::npos) {
      if (head.size() > kMaxResponseHead) throw std::runtime_error("upgrade: response head too long");
      continue;
    }
    if (head.rfind("HTTP/1.1 101", 0) != 0) {
      throw std::runtime_error("upgrade refused: " + std::string(head.substr(0, head.find("\r\n"))));
    }
    // Skips the head and its four-byte terminator only. Frames that came in the same read stay in
    // in_ for next_message.
    begin_ += end + 4;
    co_return;
  }
}

asio::awaitable<void> WsConnection::send(std::uint8_t opcode, morvi::ByteView payload) {
  append_frame(opcode, payload);
  // Every awaited result is named before it is tested: g++ 12 miscompiles a coroutine ending
  // in `if (!co_await ...) throw ...;` (the finished frame is resumed again).
  const bool sent = co_await flush();
  if (!sent) throw std::runtime_error("send: connection failed");
}

// Returns the next data message, answering pings on the way. The result points into the
// connection's buffers, so it must be used before the next fill or next_message.
asio::awaitable<WsMessage> WsConnection::receive() {
  for (;;) {
    // Buffered messages go first: one read may have brought several, and waiting for more bytes
    // could then wait for nothing.
    while (auto m = next_message()) {
      if (m->opcode == kOpPing) {
        append_frame(kOpPong, m->bytes());
        const bool sent = co_await flush();
        if (!sent) throw std::runtime_error("receive: connection failed");
        continue;
      }
      if (m->opcode == kOpPong) continue;
      if (m->opcode == kOpClose) throw std::runtime_error("closed by the server");
      co_return *m;
    }
    const bool more = co_await fill();
    if (!more) throw std::runtime_error("connection ended");
  }
}

// Makes free space after end_, by moving the unread bytes to the front if that may help and
// growing only if it is still short. With wanted_ = 100000 and 40000 bytes held, it asks for at
// least 60000 more, so a large message does not grow the buffer read by read. Either step
// invalidates messages handed out earlier.
void WsConnection::make_room(std::size_t at_least) {
  if (begin_ == end_) begin_ = end_ = 0;
  const std::size_t held = end_ - begin_;
  const std::size_t need = std::max(at_least, wanted_ > held ? wanted_ - held : 0);
  if (in_.size() - end_ >= need) return;
  if (begin_ > 0) {
    std::memmove(in_.data(), in_.data() + begin_, held);
    begin_ = 0;
    end_ = held;
  }
  if (in_.size() - end_ < need) in_.resize(std::max(end_ + need, kInitialInput));
}

// Reads until the source would block or the buffer is nearly full, and returns true if anything
// arrived. It tries a read before it waits because bytes already held inside OpenSSL do not make
// the socket readable.
asio::awaitable<bool> WsConnection::fill() {
  bool got = false;
  for (;;) {
    if (closed_) co_return got;
    make_room(kReadRoom);
    const IoResult r = read_some(in_.data() + end_, in_.size() - end_);
    if (r.status == Io::Done) {
      end_ += r.bytes;
      got = true;
      // Stops below 4224 free bytes, so that the caller can consume messages before the buffer has
      // to grow.
      if (in_.size() - end_ < kReadRoom / 4) co_return true;  // parse before reading on
      continue;
    }
    // A failure after some data still returns true, so the last messages get parsed; the next call
    // reports the end.
    if (got || r.status == Io::Failed) co_return got;
    const bool ready = co_await wait_for(r.status);
    if (!ready) co_return false;
  }
}

// Returns one complete message, or nothing if more bytes are needed or the connection was closed
// for an oversized one. Unfragmented payloads are views into in_, joined ones into fragments_.
std::optional<WsMessage> WsConnection::next_message() {
  for (;;) {
    const std::size_t avail = end_ - begin_;
    if (avail < 2) return std::nullopt;
    std::uint8_t* p = in_.data() + begin_;
    const bool fin = (p[0] & 0x80) != 0;
    const std::uint8_t opcode = p[0] & 0x0F;
    const bool masked = (p[1] & 0x80) != 0;
    std::uint64_t len = p[1] & 0x7F;
    std::size_t head = 2;
    if (len == 126) {
      if (avail < 4) return std::nullopt;
      // The 16-bit length is big-endian: 0x04 0x2B is 1067.
      len = (static_cast<std::uint64_t>(p[2]) << 8) | p[3];
      head = 4;
    } else if (len == 127) {
      if (avail < 10) return std::nullopt;
      len = 0;
      for (int i = 0; i < 8; ++i) len = (len << 8) | p[2 + i];
      head = 10;
    }
    if (masked) head += 4;
    // Must precede the sum below: a 64-bit length near the maximum would wrap head + len and pass
    // for a complete message.
    if (len > kMaxMessage) {
      close();
      return std::nullopt;
    }
    if (avail < head + len) {
      // Tells make_room the full size of the frame that starts at begin_.
      wanted_ = head + static_cast<std::size_t>(len);
      return std::nullopt;
    }
    wanted_ = 0;
    std::uint8_t* payload = p + head;
    if (masked) {
      // Unmasks in place, and only once the frame is complete, so no byte is unmasked twice. The
      // key is the last four bytes of the head.
      for (std::size_t i = 0; i < len; ++i) payload[i] ^= p[head - 4 + (i & 3)];
    }
    // The payload counts as consumed here, but its bytes stay in place until make_room next moves
    // or reuses them.
    begin_ += head + static_cast<std::size_t>(len);
    const std::size_t n = static_cast<std::size_t>(len);
    // Returned without touching fragments_, since a ping may arrive between the fragments of a
    // message.
    if (opcode >= kOpClose) return WsMessage{opcode, payload, n};  // control frames are never fragmented
    if (opcode == kOpContinuation) {
      fragments_.insert(fragments_.end(), payload, payload + n);
      if (!fin) continue;
      // The first fragment's opcode applies to the whole message, as continuation frames carry
      // none of their own.
      return WsMessage{fragment_opcode_, fragments_.data(), fragments_.size()};
    }
    if (!fin) {
      fragment_opcode_ = opcode;
      fragments_.assign(payload, payload + n);
      continue;
    }
    return WsMessage{opcode, payload, n};
  }
}

// Sends all of out_ and empties it, even on failure, so unsent frames are dropped rather than
// retried. One flush at a time: flushing_ lets leave know that a frame may be half sent.
asio::awaitable<bool> WsConnection::flush() {
  std::size_t sent = 0;
  flushing_ = true;
  bool ok = true;
  while (sent < out_.size()) {
    if (closed_) {
      ok = false;
      break;
    }
    // With TLS a write that could not finish must be repeated with the same bytes, so
    // nothing is appended to out_ while a flush is under way.
    const IoResult r = write_some(out_.data() + sent, out_.size() - sent);
    if (r.status == Io::Done) {
      sent += r.bytes;
      continue;
    }
    bool ready = false;
    if (r.status != Io::Failed) ready = co_await wait_for(r.status);
    if (!ready) {
      ok = false;
      break;
    }
  }
  flushing_ = false;
  out_.clear();
  co_return ok;
}

void WsConnection::append_frame(std::uint8_t opcode, morvi::ByteView payload) {
  append_masked_frame(out_, mask_, opcode, payload);
}

// Queues a reply in its own buffer, because the reader may call this while the writer is suspended
// in flush and out_ must not change. The writer picks it up with take_control between flushes.
void WsConnection::queue_control(std::uint8_t opcode, morvi::ByteView payload) {
  append_masked_frame(control_, mask_, opcode, payload);
}

bool WsConnection::take_control() {
  if (control_.empty()) return false;
  out_.insert(out_.end(), control_.begin(), control_.end());
  control_.clear();
  return true;
}

WsConnection::IoResult WsConnection::read_some(std::uint8_t* into, std::size_t capacity) {
  if (closed_) return {Io::Failed, 0};
  // SSL_read takes an int length; 1 << 30 fits.
  const std::size_t chunk = std::min<std::size_t>(capacity, 1u << 30);
  if (ssl_ != nullptr) {
    const int r = SSL_read(ssl_, into, static_cast<int>(chunk));
    if (r > 0) return {Io::Done, static_cast<std::size_t>(r)};
    switch (SSL_get_error(ssl_, r)) {
      // Either direction can be reported: TLS may have to write before it can read, and the caller
      // waits for what is asked here.
      case SSL_ERROR_WANT_READ: return {Io::WantRead, 0};
      case SSL_ERROR_WANT_WRITE: return {Io::WantWrite, 0};
      default: ERR_clear_error(); return {Io::Failed, 0};
    }
  }
  const ssize_t r = ::recv(socket_.native_handle(), into, chunk, MSG_DONTWAIT);
  // A result of 0 means that the peer closed its side, and falls through to Failed.
  if (r > 0) return {Io::Done, static_cast<std::size_t>(r)};
  if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return {Io::WantRead, 0};
  return {Io::Failed, 0};
}

WsConnection::IoResult WsConnection::write_some(const std::uint8_t* from, std::size_t size) {
  if (closed_) return {Io::Failed, 0};
  const std::size_t chunk = std::min<std::size_t>(size, 1u << 30);
  if (ssl_ != nullptr) {
    const int r = SSL_write(ssl_, from, static_cast<int>(chunk));
    if (r > 0) return {Io::Done, static_cast<std::size_t>(r)};
    switch (SSL_get_error(ssl_, r)) {
      case SSL_ERROR_WANT_READ: return {Io::WantRead, 0};
      case SSL_ERROR_WANT_WRITE: return {Io::WantWrite, 0};
      default: ERR_clear_error(); return {Io::Failed, 0};
    }
  }
  // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would end
  // the process.
  const ssize_t r = ::send(socket_.native_handle(), from, chunk, MSG_DONTWAIT | MSG_NOSIGNAL);
  if (r > 0) return {Io::Done, static_cast<std::size_t>(r)};
  if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return {Io::WantWrite, 0};
  return {Io::Failed, 0};
}

asio::awaitable<bool> WsConnection::wait_for(Io what) {
  if (closed_) co_return false;
  auto [ec] = co_await socket_.async_wait(what == Io::WantRead ? tcp::socket::wait_read : tcp::socket::wait_write,
                                          asio::as_tuple(asio::use_awaitable));
  // closed_ is tested again because close may have run while this coroutine was suspended.
  co_return !ec && !closed_;
}

std::string WsConnection::tls_group() const {
  return ssl_ != nullptr ? morvi::tls::negotiated_group_name(ssl_) : std::string();
}

std::string WsConnection::tls_cipher() const {
  return ssl_ != nullptr ? std::string(SSL_get_cipher_name(ssl_)) : std::string();
}

void WsConnection::leave() {
  // Set before close wakes the reader, which otherwise counts the ended connection as dropped.
  left_ = true;
  // The close frame goes out only between flushes: in the middle of one it would land inside
  // another frame.
  if (!closed_ && !flushing_ && out_.empty()) {
    append_frame(kOpClose, {});
    std::size_t sent = 0;
    while (sent < out_.size()) {
      const IoResult r = write_some(out_.data() + sent, out_.size() - sent);
      if (r.status != Io::Done) break;  // best effort: leaving does not wait
      sent += r.bytes;
    }
    out_.clear();
  }
  close();
}

void WsConnection::close() {
  if (closed_) return;
  // Set first, so that repeated calls do nothing and the coroutines woken below see the connection
  // as closed. Closing the socket ends pending waits on it; cancelling the timer wakes a parked
  // writer.
  closed_ = true;
  boost::system::error_code ignored;
  socket_.close(ignored);
  wake_.cancel();
}

}  // namespace relay_load
