// Stand-in for the session layer until it lands: reads the request head (bounded in size
// and time, like the real sniffing) and closes the connection without answering. Delete
// this file when sessions/serve_connection.cpp is merged.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>

#include "sessions/serve_connection.hpp"

namespace morvi::sessions {

namespace {
constexpr std::size_t kPlaceholderHeadLimit = 16 * 1024;
constexpr std::chrono::seconds kPlaceholderHeadDeadline{5};
}  // namespace

boost::asio::awaitable<Status> serve_connection(boost::asio::ip::tcp::socket stream, ConnectionInputs) {
  using namespace boost::asio::experimental::awaitable_operators;
  namespace asio = boost::asio;
  asio::streambuf head(kPlaceholderHeadLimit);
  asio::steady_timer deadline(stream.get_executor(), kPlaceholderHeadDeadline);
  co_await (asio::async_read_until(stream, head, "\r\n\r\n", asio::as_tuple(asio::use_awaitable)) ||
            deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
  boost::system::error_code ignored;
  stream.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  stream.close(ignored);
  co_return Status{};
}

}  // namespace morvi::sessions
