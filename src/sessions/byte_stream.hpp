#pragma once
// The connection's byte stream as the session sees it: plain TCP or TLS, behind one small
// interface so that the session is compiled once. One read and one write may be in flight
// at the same time (the read loop and the writer); both run on the connection's strand.

#include <cstddef>
#include <span>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace morvi::sessions {

class ByteStream {
 public:
  using IoResult = std::pair<boost::system::error_code, std::size_t>;
  virtual ~ByteStream() = default;

  virtual boost::asio::any_io_executor executor() = 0;
  // One read of at most out.size() bytes; 0 bytes with an error at the end of the stream.
  virtual boost::asio::awaitable<IoResult> read_some(std::span<std::uint8_t> out) = 0;
  // One write of at most data.size() bytes.
  virtual boost::asio::awaitable<IoResult> write_some(std::span<const std::uint8_t> data) = 0;
  // Ends the connection at once (no graceful shutdown); safe to call twice.
  virtual void close() = 0;
};

}  // namespace morvi::sessions
