/*
 * Takes a PROXY header off the front of a stream under one time limit. A read loop races a timer;
 * in the loop the parser says how many more bytes it needs, and once it needs none the whole
 * header is parsed in one go. A timeout, a short or failed read and a parser refusal each come
 * back as a ProxyHeaderError.
 */
#include "app/read_proxy_header.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>

namespace morvi::app {

namespace asio = boost::asio;

namespace {

// Reads exactly the bytes the parser asks for, nothing past the header.
asio::awaitable<Result<std::size_t, ProxyHeaderError>> read_header_bytes(asio::ip::tcp::socket& stream,
                                                                         std::array<std::uint8_t, 256>& buffer) {
  std::size_t have = 0;
  while (true) {
    auto needed = proxy_header_bytes_needed(ByteView(buffer.data(), have));
    if (!needed) co_return fail(needed.error());
    if (*needed == 0) co_return have;
    // Until the fixed part is complete, the read asks for what is missing of it: all of it in the
    // first round, when have is 0.
    const std::size_t want = have < kProxyHeaderFixedSize ? kProxyHeaderFixedSize - have : *needed;
    auto [ec, n] = co_await asio::async_read(stream, asio::buffer(buffer.data() + have, want),
                                             asio::as_tuple(asio::use_awaitable));
    have += n;
    if (ec == asio::error::eof || ec == asio::error::connection_reset) co_return fail(ProxyHeaderError::Truncated);
    if (ec) co_return fail(ProxyHeaderError::ReadError);
  }
}

}  // namespace

asio::awaitable<Result<std::optional<TcpEndpoint>, ProxyHeaderError>> read_proxy_header(
    asio::ip::tcp::socket& stream, std::chrono::steady_clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  static_assert(kProxyHeaderFixedSize + kProxyHeaderMaxBlock <= 256);
  std::array<std::uint8_t, 256> buffer{};
  asio::steady_timer deadline(stream.get_executor(), limit);
  // The side that finishes first cancels the other, and both have ended before this resumes, so no
  // read is still writing to buffer.
  auto outcome =
      co_await (read_header_bytes(stream, buffer) || deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (outcome.index() == 1) co_return fail(ProxyHeaderError::Timeout);
  auto& read = std::get<0>(outcome);
  if (!read) co_return fail(read.error());
  auto header = parse_proxy_header(ByteView(buffer.data(), *read));
  if (!header) co_return fail(header.error());
  co_return header->client;
}

}  // namespace morvi::app
