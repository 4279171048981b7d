// Memory that one idle, established TLS connection costs the server side, alone: no
// session, no WebSocket. N clients (a child process, so their memory is not counted)
// connect, finish the handshake with the relay's server configuration, exchange one
// message each way and then stay idle; the server side holds every connection and reports
// its RSS and heap growth per connection.
//
//   tls_idle_memory CONNECTIONS MODE
//
// MODE: transport          the non-blocking TlsTransport, record buffers kept
//       transport-release  the same, release_buffers() once the connection is idle
// Loopback only; bounded by CONNECTIONS (at most 20000) and a 120 s limit.

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "kem/x25519_mlkem768.hpp"
#include "tests/tls/fixed_resolver.hpp"
#include "tls/tls_server_config.hpp"
#include "tls/tls_transport.hpp"

namespace {

using namespace morvi;

constexpr int kMaxConnections = 20000;
// Both directions carry exactly this many bytes, and each side counts what it reads up to this
// size before going on, so client and server must share the one value.
constexpr std::size_t kMessage = 1024;
constexpr auto kTimeLimit = std::chrono::seconds(120);

// Reads the file word by word and returns the number after the VmRSS key, which the kernel gives
// in KiB; 0 means the line was not found.
long rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string key;
  long value = 0;
  while (status >> key) {
    if (key == "VmRSS:") {
      status >> value;
      return value;
    }
    // Drops the rest of a line that did not match, so the next word read is again the key at the
    // start of a line.
    std::getline(status, key);
  }
  return 0;
}

// Adds the bytes in use in the malloc arenas to those in separately mmapped blocks, since large
// allocations appear only in the second figure.
std::size_t heap_bytes() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

// The clients: connect, handshake, send one message, read the answer, then stay until the
// server closes the pipe. Reports on `ready` when all are idle.
[[noreturn]] void run_clients(const sockaddr_in& address, int count, int ready, int hold) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  // The hybrid group comes from the provider that main installs before fork(), so the child
  // inherits it.
  SSL_CTX_set1_groups_list(ctx, "X25519MLKEM768:X25519");
  std::vector<SSL*> clients;
  std::vector<unsigned char> message(kMessage, 'c');
  int ok = 0;
  for (int i = 0; i < count; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) break;
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    std::size_t n = 0;
    if (SSL_connect(ssl) != 1 || SSL_write_ex(ssl, message.data(), message.size(), &n) != 1) break;
    // Each read lands at the start of the buffer because only the count matters; the limit shrinks
    // with got, so the loop never takes more than kMessage bytes.
    std::size_t got = 0;
    while (got < kMessage && SSL_read_ex(ssl, message.data(), kMessage - got, &n) == 1) got += n;
    if (got != kMessage) break;
    clients.push_back(ssl);
    ++ok;
  }
  (void)!::write(ready, &ok, sizeof ok);
  // No byte is ever sent on this pipe: the read returns when the parent closes its write end,
  // which works only because the child has closed its own copy.
  char byte;
  (void)!::read(hold, &byte, 1);
  // Ends without running exit handlers or flushing stdio buffers copied from the parent; the
  // kernel then closes the client sockets.
  std::_Exit(0);
}

// A poll that times out after 1000 ms still counts as success, so callers simply retry their I/O;
// the short timeout makes sure the deadline is looked at about once a second.
bool wait_for(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  pollfd p{fd, events, 0};
  return ::poll(&p, 1, 1000) >= 0 && std::chrono::steady_clock::now() < deadline;
}

// One connection over the TlsTransport: handshake, the client's message, our answer.
std::unique_ptr<tls::TlsTransport> serve_transport(int fd, const std::shared_ptr<tls::TlsServerConfig>& config,
                                                   bool release, std::chrono::steady_clock::time_point deadline) {
  const int one = 1;
  ::ioctl(fd, FIONBIO, &one);
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  auto made = tls::TlsTransport::create(fd, config);
  if (!made) return nullptr;
  std::unique_ptr<tls::TlsTransport> transport = std::move(*made);
  for (;;) {
    const net::IoResult step = transport->handshake();
    if (step.status == net::IoStatus::Done) break;
    if (step.status != net::IoStatus::WouldBlock) return nullptr;
    // A TLS handshake can stall in either direction, so the transport is asked which readiness to
    // wait for.
    if (!wait_for(fd, transport->handshake_wants() == net::Readiness::Readable ? POLLIN : POLLOUT, deadline)) {
      return nullptr;
    }
  }
  std::vector<std::uint8_t> buffer(kMessage);
  std::size_t got = 0;
  while (got < kMessage) {
    // Reads continue behind the bytes already held: if 600 arrive first, the next call gets the
    // remaining 424 bytes of space.
    const net::IoResult r = transport->read(std::span(buffer).subspan(got));
    if (r.status == net::IoStatus::Done) {
      got += r.bytes;
    } else if (r.status != net::IoStatus::WouldBlock || !wait_for(fd, POLLIN, deadline)) {
      return nullptr;
    }
  }
  // The answer is the client's own message sent back, so it has the length the client waits for.
  const ByteView parts[] = {ByteView(buffer)};
  for (;;) {
    const net::IoResult r = transport->write(parts);
    if (r.status == net::IoStatus::Done) break;
    if (r.status != net::IoStatus::WouldBlock || !wait_for(fd, POLLOUT, deadline)) return nullptr;
  }
  // Done only after the answer is fully written, when the connection turns idle.
  if (release) transport->release_buffers();
  return transport;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s CONNECTIONS transport|transport-release\n", argv[0]);
    return 2;
  }
  const int count = std::atoi(argv[1]);
  const std::string mode = argv[2];
  if (count < 1 || count > kMaxConnections || (mode != "transport" && mode != "transport-release")) {
    std::fprintf(stderr, "CONNECTIONS must be 1..%d; MODE transport or transport-release\n", kMaxConnections);
    return 2;
  }
  if (!kem::install_x25519_mlkem768_provider()) return 1;
  auto config = tls::build_tls_server_config(std::make_shared<tls::testing::FixedResolver>(), nullptr);
  if (!config) return 1;

  // The port stays 0, so the kernel picks a free one, and getsockname() stores it in address for
  // the child to connect to.
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 1024) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return 1;
  }
  int ready[2];
  int hold[2];
  if (::pipe(ready) != 0 || ::pipe(hold) != 0) return 1;
  // Forking after listen() lets early connects queue in the backlog.
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(listener);
    ::close(ready[0]);
    ::close(hold[1]);
    run_clients(address, count, ready[1], hold[0]);
  }
  ::close(ready[1]);
  ::close(hold[0]);

  std::vector<std::unique_ptr<tls::TlsTransport>> transports;
  std::vector<int> fds;
  // Reserving before the baseline keeps growth of these two arrays out of the heap figure.
  transports.reserve(count);
  fds.reserve(count);
  const long rss_before = rss_kib();
  const std::size_t heap_before = heap_bytes();
  const auto deadline = std::chrono::steady_clock::now() + kTimeLimit;
  int held = 0;
  for (int i = 0; i < count && std::chrono::steady_clock::now() < deadline; ++i) {
    const int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) break;
    fds.push_back(fd);
    auto transport = serve_transport(fd, *config, mode == "transport-release", deadline);
    if (!transport) break;
    transports.push_back(std::move(transport));
    ++held;
  }
  int clients_ok = 0;
  (void)!::read(ready[0], &clients_ok, sizeof clients_ok);
  // Hands free heap pages back to the kernel, so memory used only during handshakes weighs less in
  // the RSS reading.
  malloc_trim(0);
  const long rss_after = rss_kib();
  const std::size_t heap_after = heap_bytes();
  // Averages divide by the connections actually held: growth from 10000 to 30000 KiB over 1000
  // connections prints 20.0 KiB.
  std::printf("%s: %d idle connections (clients %d): RSS %ld -> %ld KiB, %.1f KiB per connection; heap %.1f KiB per connection\n",
              mode.c_str(), held, clients_ok, rss_before, rss_after,
              static_cast<double>(rss_after - rss_before) / held,
              (static_cast<double>(heap_after) - static_cast<double>(heap_before)) / 1024.0 / held);
  // The hold pipe must be closed before waitpid(), or the child would never leave its read and
  // both processes would wait forever.
  std::fflush(stdout);
  ::close(hold[1]);
  ::waitpid(child, nullptr, 0);
  for (int fd : fds) ::close(fd);
  return held == count ? 0 : 1;
}
