// Load tool: holds N idle WebSocket connections open against a running plaintext relay on
// loopback and reports the server's resident memory per registered connection (VmRSS of
// the server process before and after) and the keepalive round trip (a binary 0x04 Ping,
// timed until its Pong arrives).
//
//   session_load --port 8080 --pid <server pid> --connections 10000 [--path /ws] [--samples 1000]
//
// The server's identification limit must outlast the run (identification_timeout_secs),
// and its admission caps must allow N connections from 127.0.0.1.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  int port = 0;
  long pid = 0;
  std::size_t connections = 1000;
  std::string path = "/ws";
  std::size_t samples = 1000;
};

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "session_load: %s (%s)\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    const std::string value = argv[i + 1];
    if (key == "--port") o.port = std::stoi(value);
    else if (key == "--pid") o.pid = std::stol(value);
    else if (key == "--connections") o.connections = std::stoul(value);
    else if (key == "--path") o.path = value;
    else if (key == "--samples") o.samples = std::stoul(value);
    else {
      std::fprintf(stderr, "unknown option %s\n", key.c_str());
      std::exit(2);
    }
  }
  if (o.port == 0 || o.pid == 0) {
    std::fprintf(stderr, "usage: session_load --port P --pid PID [--connections N] [--path /ws] [--samples K]\n");
    std::exit(2);
  }
  return o;
}

// VmRSS of a process in KiB.
long vm_rss_kib(long pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  die("no VmRSS for pid " + std::to_string(pid));
}

void write_all(int fd, const std::uint8_t* data, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
    if (w <= 0) die("send");
    data += w;
    n -= static_cast<std::size_t>(w);
  }
}

void read_exact(int fd, std::uint8_t* out, std::size_t n) {
  while (n > 0) {
    const ssize_t r = ::recv(fd, out, n, 0);
    if (r <= 0) die("recv");
    out += r;
    n -= static_cast<std::size_t>(r);
  }
}

// Connects and completes the upgrade; the 101 answer is read byte by byte so that nothing
// after it is consumed.
int open_websocket(int port, const std::string& path) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) die("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) die("connect");
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  const std::string request = "GET " + path +
                              " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  write_all(fd, reinterpret_cast<const std::uint8_t*>(request.data()), request.size());
  std::string head;
  while (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) {
    std::uint8_t c;
    read_exact(fd, &c, 1);
    head.push_back(static_cast<char>(c));
    if (head.size() > 4096) die("upgrade answer too long");
  }
  if (head.rfind("HTTP/1.1 101", 0) != 0) die("upgrade refused: " + head.substr(0, head.find('\r')));
  return fd;
}

// One keepalive round trip: a masked Binary frame 0x04 Ping, then frames until the Pong.
double keepalive_round_trip_us(int fd, std::uint64_t time) {
  std::uint8_t frame[6 + 13] = {0x82, 0x80 | 13, 0x11, 0x22, 0x33, 0x44};
  std::uint8_t body[13] = {0x04, 0, 0, 0, 0};
  for (int i = 0; i < 8; ++i) body[5 + i] = static_cast<std::uint8_t>(time >> (8 * i));
  for (int i = 0; i < 13; ++i) frame[6 + i] = body[i] ^ frame[2 + i % 4];
  const auto start = Clock::now();
  write_all(fd, frame, sizeof frame);
  for (;;) {
    std::uint8_t h[2];
    read_exact(fd, h, 2);
    std::uint64_t len = h[1] & 0x7F;
    if (len == 126) {
      std::uint8_t l[2];
      read_exact(fd, l, 2);
      len = (std::uint64_t{l[0]} << 8) | l[1];
    } else if (len == 127) {
      die("unexpected long frame");
    }
    std::vector<std::uint8_t> payload(len);
    if (len > 0) read_exact(fd, payload.data(), len);
    if ((h[0] & 0x0F) == 0x8) die("server closed the connection");
    if ((h[0] & 0x0F) == 0x2 && len == 21 && payload[0] == 0x04 && payload[1] == 1) {
      const auto end = Clock::now();
      return std::chrono::duration<double, std::micro>(end - start).count();
    }
    // A server keepalive Ping (0x04, variant 0) is left unanswered: the run is short.
  }
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const std::size_t i = std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())));
  return v[i];
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }

  const long before = vm_rss_kib(o.pid);
  std::vector<int> fds;
  fds.reserve(o.connections);
  const auto open_start = Clock::now();
  for (std::size_t i = 0; i < o.connections; ++i) fds.push_back(open_websocket(o.port, o.path));
  const double open_s = std::chrono::duration<double>(Clock::now() - open_start).count();
  // Let the sessions settle (registration, writer and keepalive parked) before measuring.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const long after = vm_rss_kib(o.pid);

  std::mt19937_64 rng(42);
  std::vector<double> rtt;
  rtt.reserve(o.samples);
  for (std::size_t i = 0; i < o.samples; ++i) {
    rtt.push_back(keepalive_round_trip_us(fds[rng() % fds.size()], i));
  }
  const long after_pings = vm_rss_kib(o.pid);

  const double per_conn = static_cast<double>(after - before) * 1024.0 / static_cast<double>(o.connections);
  std::printf("connections: %zu (opened in %.2f s)\n", o.connections, open_s);
  std::printf("server VmRSS: %ld KiB before, %ld KiB with the connections idle, %ld KiB after the pings\n", before,
              after, after_pings);
  std::printf("resident memory per idle registered connection: %.0f bytes (%.2f KiB)\n", per_conn,
              per_conn / 1024.0);
  std::printf("keepalive round trip over %zu pings: min %.1f us, median %.1f us, p99 %.1f us, max %.1f us\n",
              rtt.size(), percentile(rtt, 0.0), percentile(rtt, 0.5), percentile(rtt, 0.99), percentile(rtt, 1.0));
  for (const int fd : fds) ::close(fd);
  return 0;
}
