// The metrics endpoint over real loopback sockets: answers, connection cap, timeouts, logs.
#include "metrics/metrics_endpoint.hpp"

#include <arpa/inet.h>
#include <linux/capability.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "metrics/metrics.hpp"
#include "tests/support/exposition_sample.hpp"
#include "tests/support/fresh_process.hpp"

namespace morvi::metrics {
namespace {

using morvi::testing::sample;
using namespace std::chrono_literals;
using testing_support::exit_with_check;

#if defined(__SANITIZE_ADDRESS__)
#define MORVI_TEST_UNDER_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MORVI_TEST_UNDER_SANITIZER 1
#endif
#endif
#ifndef MORVI_TEST_UNDER_SANITIZER
#define MORVI_TEST_UNDER_SANITIZER 0
#endif

const SocketAddress kLoopbackAnyPort = SocketAddress::v4({127, 0, 0, 1}, 0);

struct Reply {
  int status = 0;
  std::string status_line;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// A blocking loopback client; every wait is bounded.
class Client {
 public:
  explicit Client(std::uint16_t port, bool ipv6 = false) : fd_(::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0)) {
    if (fd_ < 0) return;
    if (ipv6) {
      sockaddr_in6 addr{};
      addr.sin6_family = AF_INET6;
      addr.sin6_port = htons(port);
      addr.sin6_addr = in6addr_loopback;
      connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    } else {
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(port);
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
  }
  ~Client() { close(); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return connected_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // One response; `head_only` for the answer to HEAD. None if the connection closed or
  // nothing complete arrived in time.
  std::optional<Reply> read_reply(std::chrono::milliseconds timeout = 5s, bool head_only = false) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::size_t head_end;
    while ((head_end = pending_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill(deadline)) return std::nullopt;
    }
    Reply reply;
    std::istringstream head(pending_.substr(0, head_end));
    std::getline(head, reply.status_line);
    if (!reply.status_line.empty() && reply.status_line.back() == '\r') reply.status_line.pop_back();
    if (reply.status_line.size() >= 12) reply.status = std::stoi(reply.status_line.substr(9, 3));
    for (std::string line; std::getline(head, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      reply.headers[lower(line.substr(0, colon))] = value;
    }
    pending_.erase(0, head_end + 4);
    std::size_t length = 0;
    if (!head_only && reply.headers.count("content-length")) {
      length = std::stoul(reply.headers["content-length"]);
    }
    while (pending_.size() < length) {
      if (!fill(deadline)) return std::nullopt;
    }
    reply.body = pending_.substr(0, length);
    pending_.erase(0, length);
    return reply;
  }

  // True once the server has closed the connection (end of stream or reset).
  bool closed_within(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (!fill(deadline)) return eof_;
    }
    return eof_;
  }

  // True if any byte arrives (or the connection closes) within `timeout`.
  bool answers_within(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(timeout.count())) > 0;
  }

 private:
  bool fill(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buffer[4096];
    ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    pending_.append(buffer, static_cast<std::size_t>(n));
    return true;
  }

  int fd_;
  bool connected_ = false;
  bool eof_ = false;
  std::string pending_;
};

// The endpoint on a two-thread io_context (so strands and the permit channel are exercised
// across threads), stopped and joined on destruction.
class RunningEndpoint {
 public:
  explicit RunningEndpoint(MetricsEndpointOptionsForTest options = {},
                           SocketAddress address = kLoopbackAnyPort) {
    auto bound = std::make_shared<std::promise<std::uint16_t>>();
    port_future_ = bound->get_future();
    options.on_listening = [bound](std::uint16_t p) { bound->set_value(p); };
    spawn_metrics_server_for_test(io_.get_executor(), address, std::move(options));
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~RunningEndpoint() {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  // Whether the listener is up already (a task that ended without binding never is).
  bool listening_now() { return port_future_.wait_for(0s) == std::future_status::ready && port() != 0; }

  // The bound port, waiting (boundedly) for the listener; 0 if it did not come up.
  std::uint16_t port() {
    if (port_ == 0 && port_future_.valid() && port_future_.wait_for(5s) == std::future_status::ready) {
      try {
        port_ = port_future_.get();
      } catch (const std::future_error&) {
        // The task ended without binding and dropped its promise.
      }
    }
    return port_;
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{io_.get_executor()};
  std::vector<std::thread> threads_;
  std::future<std::uint16_t> port_future_;
  std::uint16_t port_ = 0;
};

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return condition();
}

bool logged_with_prefix(const log::CaptureForTest& capture, log::Level level, std::string_view prefix) {
  for (const auto& r : capture.records()) {
    if (r.level == level && r.message.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

// The family names of an exposition's "# TYPE" lines, in order.
std::vector<std::string> family_names(const std::string& exposition) {
  std::vector<std::string> names;
  std::istringstream in(exposition);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("# TYPE ", 0) == 0) names.push_back(line.substr(7, line.find(' ', 7) - 7));
  }
  return names;
}

std::optional<Reply> get(std::uint16_t port, const std::string& request) {
  Client client(port);
  if (!client.connected() || !client.send(request)) return std::nullopt;
  return client.read_reply();
}

class MetricsEndpoint : public ::testing::Test {
 protected:
  void SetUp() override { init_metrics(); }
  log::CaptureForTest capture_;  // declared first: outlives the endpoint's threads
};

// Method, path, query and body are ignored: every request gets 200, the exact content
// type and the whole exposition, families in order of name.
TEST_F(MetricsEndpoint, EveryRequestGetsTheExposition) {
  RunningEndpoint endpoint;
  ASSERT_NE(endpoint.port(), 0);
  const std::vector<std::string> requests = {
      "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: x\r\n\r\n",
      "POST /anything?x=1&y HTTP/1.1\r\nHost: x\r\nContent-Length: 11\r\n\r\nhello world",
      "PUT /a/b HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
      "DELETE /metrics?format=json HTTP/1.1\r\nHost: x\r\n\r\n",
      "BREW /pot HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET /metrics HTTP/1.0\r\n\r\n",
  };
  const std::vector<std::string> all_but_rejections = {
      "morvi_blind_asks_accepted_total", "morvi_blind_asks_busy_total",
      "morvi_blind_asks_expired_total", "morvi_blind_asks_matched_total",
      "morvi_blind_asks_refused_unproven_total", "morvi_blind_rows_ended_at_publish_total",
      "morvi_circuits_created_total", "morvi_circuits_total", "morvi_connections_closed_total",
      "morvi_connections_created_total", "morvi_connections_total", "morvi_rate_limit_hits_total",
      "morvi_relay_bytes_total", "morvi_relay_packets_total",
      "morvi_salvaged_over_steady_subcap_total", "morvi_tls_cert_not_after_seconds"};
  for (const auto& request : requests) {
    SCOPED_TRACE(request);
    auto reply = get(endpoint.port(), request);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->headers["content-type"], "text/plain; version=0.0.4");
    auto names = family_names(reply->body);
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
    // Other tests of this binary may have counted rejections already.
    std::erase(names, "morvi_rejections_total");
    EXPECT_EQ(names, all_but_rejections);
    EXPECT_EQ(sample(reply->body, "morvi_circuits_created_total"), "0");
  }
}

// HEAD gets the GET answer's headers and no body, so a second request on the same
// connection is read correctly.
TEST_F(MetricsEndpoint, HeadHasNoBody) {
  RunningEndpoint endpoint;
  ASSERT_NE(endpoint.port(), 0);
  Client client(endpoint.port());
  ASSERT_TRUE(client.send("HEAD / HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto head = client.read_reply(5s, /*head_only=*/true);
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->headers["content-type"], "text/plain; version=0.0.4");
  EXPECT_GT(std::stoul(head->headers["content-length"]), 0u);
  ASSERT_TRUE(client.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto next = client.read_reply();
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->status_line, "HTTP/1.1 200 OK");
}

// A kept-alive connection serves several requests, pipelined ones included; values are read
// at each request; a client that closes afterwards ends the connection without an error log.
TEST_F(MetricsEndpoint, KeepAliveAndPipelining) {
  RunningEndpoint endpoint;
  ASSERT_NE(endpoint.port(), 0);
  {
    Client client(endpoint.port());
    ASSERT_TRUE(client.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto first = client.read_reply();
    ASSERT_TRUE(first.has_value());
    const auto bytes_before = std::stoull(sample(first->body, "morvi_relay_bytes_total").value_or("0"));
    relay_bytes_total().inc(1226);
    ASSERT_TRUE(client.send("GET /a HTTP/1.1\r\nHost: x\r\n\r\nGET /b HTTP/1.1\r\nHost: x\r\n\r\n"));
    for (int i = 0; i < 2; ++i) {
      auto reply = client.read_reply();
      ASSERT_TRUE(reply.has_value());
      EXPECT_EQ(reply->status, 200);
      EXPECT_EQ(std::stoull(sample(reply->body, "morvi_relay_bytes_total").value_or("0")), bytes_before + 1226);
    }
  }
  // Let the server notice the close, then make sure nothing was logged as an error.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(logged_with_prefix(capture_, log::Level::Debug, "Metrics connection error"));
}

// "Connection: close" and HTTP/1.0 answers are followed by the server closing the socket.
TEST_F(MetricsEndpoint, ClosesAfterAnswerWhenAsked) {
  RunningEndpoint endpoint;
  ASSERT_NE(endpoint.port(), 0);
  for (std::string request : {"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "GET / HTTP/1.0\r\n\r\n"}) {
    SCOPED_TRACE(request);
    Client client(endpoint.port());
    ASSERT_TRUE(client.send(request));
    ASSERT_TRUE(client.read_reply().has_value());
    EXPECT_TRUE(client.closed_within(5s));
  }
}

// A request that is not HTTP ends its connection with a DEBUG error line.
TEST_F(MetricsEndpoint, MalformedRequestClosesWithError) {
  RunningEndpoint endpoint;
  ASSERT_NE(endpoint.port(), 0);
  Client client(endpoint.port());
  ASSERT_TRUE(client.send("\x16\x03\x01garbage / HTTP/1.1\r\n\r\n"));
  EXPECT_TRUE(client.closed_within(5s));
  EXPECT_TRUE(eventually([&] { return logged_with_prefix(capture_, log::Level::Debug, "Metrics connection error: "); }));
}

// Nine clients at once: eight are served, the ninth waits in the listen queue until one of
// the eight goes, and is served then.
TEST_F(MetricsEndpoint, NinthConnectionWaitsForAPermit) {
  MetricsEndpointOptionsForTest options;
  options.header_read_timeout = 20s;  // the idle eight must outlast the test
  RunningEndpoint endpoint(options);
  ASSERT_NE(endpoint.port(), 0);
  std::vector<std::unique_ptr<Client>> held;
  for (std::size_t i = 0; i < kMaxMetricsConnections; ++i) {
    held.push_back(std::make_unique<Client>(endpoint.port()));
    ASSERT_TRUE(held.back()->connected());
  }
  // Each of the eight is being served: it answers a request and stays open.
  for (auto& client : held) {
    ASSERT_TRUE(client->send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(client->read_reply().has_value());
  }
  Client ninth(endpoint.port());
  ASSERT_TRUE(ninth.connected());  // the kernel completes the handshake in the backlog
  ASSERT_TRUE(ninth.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_FALSE(ninth.answers_within(500ms));
  held.front()->close();
  auto reply = ninth.read_reply(5s);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 200);
}

// A client that never completes a request head is disconnected once the head timeout has
// run out, with a DEBUG error line; one whose head arrives in time is served.
TEST_F(MetricsEndpoint, HeaderReadTimeout) {
  MetricsEndpointOptionsForTest options;
  options.header_read_timeout = 300ms;
  RunningEndpoint endpoint(options);
  ASSERT_NE(endpoint.port(), 0);

  Client partial(endpoint.port());
  ASSERT_TRUE(partial.send("GET / HTTP/1.1\r\nHost: x\r\n"));
  Client silent(endpoint.port());
  EXPECT_TRUE(partial.closed_within(5s));
  EXPECT_TRUE(silent.closed_within(5s));
  EXPECT_TRUE(eventually([&] { return logged_with_prefix(capture_, log::Level::Debug, "Metrics connection error: "); }));
  EXPECT_FALSE(capture_.contains(log::Level::Debug, "Metrics connection timed out"));

  // The permits of the closed connections came back, and a prompt request is answered.
  auto reply = get(endpoint.port(), "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 200);
}

// The connection lifetime cuts off a connection whatever it is doing: idle between requests,
// or in the middle of a request body that is still arriving.
TEST_F(MetricsEndpoint, ConnectionLifetime) {
  MetricsEndpointOptionsForTest options;
  options.connection_timeout = 400ms;
  RunningEndpoint endpoint(options);
  ASSERT_NE(endpoint.port(), 0);

  Client idle(endpoint.port());
  ASSERT_TRUE(idle.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(idle.read_reply().has_value());
  Client mid_body(endpoint.port());
  ASSERT_TRUE(mid_body.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nonly part"));
  EXPECT_TRUE(idle.closed_within(5s));
  EXPECT_TRUE(mid_body.closed_within(5s));
  EXPECT_TRUE(eventually([&] { return capture_.contains(log::Level::Debug, "Metrics connection timed out"); }));
}

// The listening line names the configured address, so a configured port 0 shows as 0.
TEST_F(MetricsEndpoint, LogsConfiguredAddress) {
  RunningEndpoint endpoint;
  ASSERT_NE(endpoint.port(), 0);
  EXPECT_TRUE(capture_.contains(log::Level::Info, "Metrics endpoint listening on 127.0.0.1:0"));
}

// An IPv6 address is bound as IPv6 (and logged in its bracketed form).
TEST_F(MetricsEndpoint, ServesOnIpv6Loopback) {
  const int probe = ::socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 any{};
  any.sin6_family = AF_INET6;
  any.sin6_addr = in6addr_loopback;
  const bool have_ipv6 = probe >= 0 && ::bind(probe, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0;
  if (probe >= 0) ::close(probe);
  if (!have_ipv6) GTEST_SKIP() << "no IPv6 loopback on this host";

  std::array<std::uint8_t, 16> loopback{};
  loopback[15] = 1;
  RunningEndpoint endpoint({}, SocketAddress::v6(loopback, 0));
  ASSERT_NE(endpoint.port(), 0);
  EXPECT_TRUE(capture_.contains(log::Level::Info, "Metrics endpoint listening on [::1]:0"));
  Client client(endpoint.port(), /*ipv6=*/true);
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto reply = client.read_reply();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 200);
}

// An address in use: ERROR with the address and the OS text; the task ends, nothing listens.
TEST_F(MetricsEndpoint, BindFailureIsLoggedAtError) {
  int taken = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(taken, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(taken, 1), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(taken, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::uint16_t port = ntohs(addr.sin_port);
  {
    RunningEndpoint endpoint({}, SocketAddress::v4({127, 0, 0, 1}, port));
    const std::string expected =
        "Metrics endpoint failed on 127.0.0.1:" + std::to_string(port) + ": Address already in use";
    EXPECT_TRUE(eventually([&] { return capture_.contains(log::Level::Error, expected); }));
    EXPECT_FALSE(endpoint.listening_now());
    EXPECT_FALSE(logged_with_prefix(capture_, log::Level::Info, "Metrics endpoint listening"));
  }
  ::close(taken);
}

// Gives up the capability that lets root bind ports below 1024; false when that fails.
bool drop_bind_service_capability() {
  __user_cap_header_struct header{};
  header.version = _LINUX_CAPABILITY_VERSION_3;
  std::array<__user_cap_data_struct, 2> caps{};
  if (::syscall(SYS_capget, &header, caps.data()) != 0) return false;
  caps[CAP_NET_BIND_SERVICE / 32].effective &= ~(1u << (CAP_NET_BIND_SERVICE % 32));
  return ::syscall(SYS_capset, &header, caps.data()) == 0;
}

// A port below 1024 refused for want of privilege: the ERROR says how to get it, as the client
// listener's error does.
TEST(MetricsEndpointFreshProcess, APrivilegedPortRefusalSaysHowToBindIt) {
  std::ifstream first_unprivileged("/proc/sys/net/ipv4/ip_unprivileged_port_start");
  int start = 1024;
  if (first_unprivileged >> start; start <= 1023) GTEST_SKIP() << "port 1023 needs no privilege on this host";
  MORVI_EXPECT_IN_FRESH_PROCESS({
    const bool dropped = drop_bind_service_capability();
    log::CaptureForTest capture;
    init_metrics();
    RunningEndpoint endpoint({}, SocketAddress::v4({127, 0, 0, 1}, 1023));
    const std::string expected =
        "Metrics endpoint failed on 127.0.0.1:1023: Permission denied: ports below 1024 need root or the "
        "CAP_NET_BIND_SERVICE capability (as a service user: AmbientCapabilities=CAP_NET_BIND_SERVICE in its "
        "systemd unit, or setcap cap_net_bind_service=+ep on the binary)";
    const bool logged = eventually([&] { return capture.contains(log::Level::Error, expected); });
    exit_with_check(dropped && logged && !endpoint.listening_now(),
                    dropped ? "not logged: " + expected : "could not drop the capability");
  });
}

// Before the first rejection the endpoint lists sixteen families; after one "rate_limit"
// rejection, seventeen, with that series at 1 and the rate-limit counter at 1.
TEST(MetricsEndpointFreshProcess, RejectionFamilyAppearsWithFirstRejection) {
  MORVI_EXPECT_IN_FRESH_PROCESS({
    log::CaptureForTest capture;
    init_metrics();
    RunningEndpoint endpoint;
    auto before = get(endpoint.port(), "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n");
    record_rejection("rate_limit");
    auto after = get(endpoint.port(), "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n");
    bool ok = before && after;
    std::string detail = "no answer";
    if (ok) {
      const auto names_before = family_names(before->body);
      const auto names_after = family_names(after->body);
      ok = names_before.size() == 16 && !sample(before->body, "morvi_rejections_total{reason=\"rate_limit\"}") &&
           std::count(names_before.begin(), names_before.end(), "morvi_rejections_total") == 0 &&
           names_after.size() == 17 && std::is_sorted(names_after.begin(), names_after.end()) &&
           sample(after->body, "morvi_rejections_total{reason=\"rate_limit\"}") == "1" &&
           sample(after->body, "morvi_rate_limit_hits_total") == "1" &&
           after->body.find("# TYPE morvi_rejections_total counter\n") != std::string::npos;
      detail = "before:\n" + before->body + "\nafter:\n" + after->body;
    }
    exit_with_check(ok, detail);
  });
}

// Accept failures (here: no free file descriptor) are logged at DEBUG and retried after a
// pause, not in a busy loop; once a descriptor is free again the waiting client is served.
TEST(MetricsEndpointFreshProcess, AcceptFailuresPauseAndRecover) {
#if MORVI_TEST_UNDER_SANITIZER
  // The sanitizer runtime opens a pipe to probe memory in its pointer checks; with every
  // descriptor used up it reports false errors.
  GTEST_SKIP() << "needs a build without sanitizers";
#endif
  MORVI_EXPECT_IN_FRESH_PROCESS({
    log::CaptureForTest capture;
    init_metrics();
    RunningEndpoint endpoint;
    const std::uint16_t port = endpoint.port();
    // Use up every descriptor the process may open but one, which the client takes: the
    // server then has none for the accept.
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_cur, 4096);
    setrlimit(RLIMIT_NOFILE, &limit);
    std::vector<int> filler;
    for (int fd; filler.size() < 4096 && (fd = ::dup(0)) >= 0;) filler.push_back(fd);
    if (!filler.empty()) {
      ::close(filler.back());
      filler.pop_back();
    }
    Client client(port);
    std::this_thread::sleep_for(550ms);
    auto count_accept_errors = [&] {
      int n = 0;
      for (const auto& r : capture.records()) {
        if (r.level == log::Level::Debug && r.message.rfind("Metrics accept error: ", 0) == 0) ++n;
      }
      return n;
    };
    const int errors = count_accept_errors();
    for (int fd : filler) ::close(fd);
    bool sent = client.connected() && client.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    auto reply = client.read_reply();
    exit_with_check(port != 0 && errors >= 1 && errors <= 20 && sent && reply && reply->status == 200,
                    "accept errors logged in 550 ms: " + std::to_string(errors) +
                        (reply ? "" : "; no reply after recovery"));
  });
}

}  // namespace
}  // namespace morvi::metrics
