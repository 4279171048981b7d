#pragma once
// The connection's byte stream as the session sees it: plain TCP or TLS, behind one small
// interface so that the session is compiled once. The connection's first steps (request head,
// upgrade answer, decoy) run over it on the connection's event loop; an established WebSocket
// connection takes the socket and the transport over (socket_channel.hpp).

#include <cstddef>
#include <optional>
#include <span>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace morvi::net {

class ByteStream {
 public:
  using IoResult = std::pair<boost::system::error_code, std::size_t>;
  virtual ~ByteStream() = default;

  virtual boost::asio::any_io_executor executor() = 0;
  // One read of at most out.size() bytes; 0 bytes with an error at the end of the stream.
  virtual boost::asio::awaitable<IoResult> read_some(std::span<std::uint8_t> out) = 0;
  // One write of at most data.size() bytes.
  virtual boost::asio::awaitable<IoResult> write_some(std::span<const std::uint8_t> data) = 0;
  // One write taking bytes from `parts` in order (at most their total). A frame's header and
  // payload go out in one segment this way, not as a tiny header segment that Nagle's
  // algorithm would hold back until the peer's delayed acknowledgement. Transports without
  // a gather write may write from the first non-empty part only.
  virtual boost::asio::awaitable<IoResult> write_some_gather(std::span<const std::span<const std::uint8_t>> parts) {
    for (const auto& part : parts) {
      if (!part.empty()) co_return co_await write_some(part);
    }
    co_return IoResult{};
  }
  // A read or a write that does not wait: its result, or none when it would have to wait
  // (then nothing was read or written). Streams that cannot tell always answer none.
  virtual std::optional<IoResult> read_now(std::span<std::uint8_t>) { return std::nullopt; }
  virtual std::optional<IoResult> write_now(std::span<const std::uint8_t>) { return std::nullopt; }
  // Ends the connection at once (no graceful shutdown); safe to call twice.
  virtual void close() = 0;
};

}  // namespace morvi::net
