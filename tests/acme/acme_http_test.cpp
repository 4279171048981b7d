// The ACME client's HTTPS: a server that cannot be reached is named by host and port, so an
// operator sees which address was tried (an IPv6 literal in brackets, as in the URL).

#include "acme/acme_http.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include <optional>
#include <string>

namespace morvi::acme {
namespace {

namespace asio = boost::asio;

// A loopback port nothing listens on: bound, read back, closed again.
unsigned short closed_port(const asio::ip::address& loopback) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(loopback, 0));
  return acceptor.local_endpoint().port();
}

Result<AcmeHttpResponse> get(const std::string& url) {
  auto client = AcmeHttpClient::create(std::nullopt);
  EXPECT_TRUE(client);
  asio::io_context io;
  std::optional<Result<AcmeHttpResponse>> out;
  // Named: the coroutine refers to the closure's captures while it runs.
  auto body = [&]() -> asio::awaitable<void> { out.emplace(co_await (*client)->request("GET", url, "", "")); };
  auto done = asio::co_spawn(io, body(), asio::use_future);
  io.run();
  done.get();
  return std::move(*out);
}

TEST(AcmeHttpClient, AConnectionFailureNamesHostAndPort) {
  const struct {
    const char* name;
    asio::ip::address loopback;
    const char* url_host;
  } cases[] = {
      {"IPv4", asio::ip::address_v4::loopback(), "127.0.0.1"},
      {"IPv6", asio::ip::address_v6::loopback(), "[::1]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    unsigned short port = 0;
    try {
      port = closed_port(c.loopback);
    } catch (const boost::system::system_error&) {
      continue;  // no such loopback on this machine
    }
    const std::string authority = std::string(c.url_host) + ":" + std::to_string(port);
    auto got = get("https://" + authority + "/directory");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "connecting to " + authority + ": Connection refused");
  }
}

}  // namespace
}  // namespace morvi::acme
