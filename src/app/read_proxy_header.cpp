#include "app/read_proxy_header.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>

namespace morvi::app {
namespace {
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

using Outcome = Result<std::optional<IpAddress>, ProxyHeaderError>;

// Reads the header with exact-length reads only, so no byte of the TLS or HTTP layer
// behind it is consumed.
asio::awaitable<Outcome> read_header(asio::ip::tcp::socket& socket) {
  std::array<std::uint8_t, kProxyHeaderFixedSize + kProxyHeaderMaxBlock> buffer{};
  std::size_t have = 0;
  std::size_t need = kProxyHeaderFixedSize;
  while (need > 0) {
    auto [ec, n] = co_await asio::async_read(socket, asio::buffer(buffer.data() + have, need), kAwait);
    if (ec) co_return fail(ec == asio::error::eof ? ProxyHeaderError::Truncated : ProxyHeaderError::ReadError);
    have += n;
    auto more = proxy_header_bytes_needed(ByteView(buffer.data(), have));
    if (!more) co_return fail(more.error());
    need = *more;
  }
  auto header = parse_proxy_header(ByteView(buffer.data(), have));
  if (!header) co_return fail(header.error());
  co_return header->client_address;
}

}  // namespace

asio::awaitable<Outcome> read_proxy_header(asio::ip::tcp::socket& socket, std::chrono::steady_clock::duration limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto outcome = co_await (read_header(socket) || timer.async_wait(kAwait));
  if (outcome.index() == 1) co_return fail(ProxyHeaderError::Timeout);
  co_return std::get<0>(std::move(outcome));
}

}  // namespace morvi::app
