#pragma once
// Test helper: one TLS connection over a real loopback TCP pair, the server side a
// TlsTransport of the relay's configuration and the client side plain OpenSSL on its own
// socket (SSL_set_fd), both non-blocking and driven step by step on the test's thread.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <csignal>
#include <memory>
#include <string>

#include "base/bytes.hpp"
#include "base/openssl_ptr.hpp"
#include "kem/x25519_mlkem768.hpp"
#include "tests/tls/fixed_resolver.hpp"
#include "tls/tls_server_config.hpp"
#include "tls/tls_transport.hpp"

namespace morvi::tls::testing {

// A connected loopback TCP pair, both ends non-blocking.
struct TcpPair {
  int server = -1;
  int client = -1;
  TcpPair() {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener, 1);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    client = ::socket(AF_INET, SOCK_STREAM, 0);
    ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address);
    server = ::accept(listener, nullptr, nullptr);
    ::close(listener);
    for (int fd : {server, client}) {
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      (void)::ioctl(fd, FIONBIO, &one);
    }
  }
  ~TcpPair() {
    if (server >= 0) ::close(server);
    if (client >= 0) ::close(client);
  }
  TcpPair(const TcpPair&) = delete;
  TcpPair& operator=(const TcpPair&) = delete;
};

// Waits (bounded) until `fd` has at least `bytes` bytes to read.
inline bool wait_for_input(int fd, int bytes) {
  for (int i = 0; i < 500; ++i) {
    int available = 0;
    if (::ioctl(fd, FIONREAD, &available) == 0 && available >= bytes) return true;
    pollfd p{fd, POLLIN, 0};
    ::poll(&p, 1, 10);
  }
  return false;
}

// Waits (bounded) until one of the two ends has something to read.
inline void wait_for_either(const TcpPair& pair) {
  pollfd p[2] = {{pair.server, POLLIN, 0}, {pair.client, POLLIN, 0}};
  ::poll(p, 2, 10);
}

inline SslCtxPtr make_test_client_ctx(const char* groups = "X25519MLKEM768:X25519") {
  SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_3_VERSION);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set1_groups_list(ctx.get(), groups);
  return ctx;
}

// The relay's server configuration with a fresh certificate (tickets off).
inline std::shared_ptr<TlsServerConfig> make_test_server_config() {
  if (!kem::install_x25519_mlkem768_provider()) return nullptr;
  auto made = build_tls_server_config(std::make_shared<FixedResolver>(), nullptr);
  return made ? *made : nullptr;
}

// One connection: the pair, the server transport and the client. `handshake()` completes
// both sides.
struct TlsPair {
  TcpPair tcp;
  std::unique_ptr<TlsTransport> server;
  SslPtr client;

  TlsPair(const std::shared_ptr<TlsServerConfig>& config, SSL_CTX* client_ctx) {
    // The client's socket BIO writes with write(): a vanished server must not kill the test.
    std::signal(SIGPIPE, SIG_IGN);
    auto made = TlsTransport::create(tcp.server, config);
    if (made) server = std::move(*made);
    client.reset(SSL_new(client_ctx));
    SSL_set_fd(client.get(), tcp.client);
    SSL_set_connect_state(client.get());
  }

  // Steps both sides until both are done; false on any failure.
  bool handshake() {
    if (!server) return false;
    bool server_done = false;
    bool client_done = false;
    for (int round = 0; round < 500 && !(server_done && client_done); ++round) {
      if (!client_done) {
        const int rc = SSL_do_handshake(client.get());
        const int error = SSL_get_error(client.get(), rc);
        if (rc == 1) {
          client_done = true;
        } else if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
          return false;
        }
      }
      if (!server_done) {
        const net::IoResult step = server->handshake();
        if (step.status == net::IoStatus::Done) {
          server_done = true;
        } else if (step.status != net::IoStatus::WouldBlock) {
          return false;
        }
      }
      if (!(server_done && client_done)) wait_for_either(tcp);
    }
    return server_done && client_done;
  }

  // Sends `data` from the client in full (the server is not reading meanwhile, so `data`
  // must fit the socket buffers).
  bool client_send(ByteView data) {
    while (!data.empty()) {
      std::size_t n = 0;
      if (SSL_write_ex(client.get(), data.data(), data.size(), &n) != 1) {
        const int error = SSL_get_error(client.get(), 0);
        if (error != SSL_ERROR_WANT_WRITE && error != SSL_ERROR_WANT_READ) return false;
        pollfd p{tcp.client, POLLOUT, 0};
        ::poll(&p, 1, 10);
        continue;
      }
      data = data.subspan(n);
    }
    return true;
  }

  // Reads exactly `size` bytes on the client (bounded wait).
  Bytes client_receive(std::size_t size) {
    Bytes out(size);
    std::size_t got = 0;
    for (int i = 0; i < 2000 && got < size; ++i) {
      std::size_t n = 0;
      if (SSL_read_ex(client.get(), out.data() + got, size - got, &n) == 1) {
        got += n;
        continue;
      }
      if (SSL_get_error(client.get(), 0) != SSL_ERROR_WANT_READ) break;
      pollfd p{tcp.client, POLLIN, 0};
      ::poll(&p, 1, 10);
    }
    out.resize(got);
    return out;
  }

  // Reads on the server until `size` bytes came or the read ends otherwise (bounded wait).
  Bytes server_receive(std::size_t size, std::size_t chunk = 4096) {
    Bytes out;
    Bytes buffer(chunk);
    for (int i = 0; i < 2000 && out.size() < size; ++i) {
      const net::IoResult r = server->read(buffer);
      if (r.status == net::IoStatus::Done) {
        out.insert(out.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(r.bytes));
      } else if (r.status == net::IoStatus::WouldBlock) {
        pollfd p{tcp.server, static_cast<short>(server->read_wants() == net::Readiness::Readable ? POLLIN : POLLOUT), 0};
        ::poll(&p, 1, 10);
      } else {
        break;
      }
    }
    return out;
  }

  // Reads on the server until it reports something other than Done (bounded wait).
  net::IoResult server_read_until_not_done() {
    Bytes buffer(4096);
    net::IoResult r;
    for (int i = 0; i < 500; ++i) {
      r = server->read(buffer);
      if (r.status == net::IoStatus::WouldBlock) {
        pollfd p{tcp.server, POLLIN, 0};
        ::poll(&p, 1, 10);
        continue;
      }
      if (r.status != net::IoStatus::Done) break;
    }
    return r;
  }
};

// "reason (library)", as OpenSSL names one of its SSL errors.
inline std::string ssl_reason_text(int reason) {
  const unsigned long code = ERR_PACK(ERR_LIB_SSL, 0, reason);
  return std::string(ERR_reason_error_string(code)) + " (" + ERR_lib_error_string(code) + ")";
}

inline Bytes pattern(std::size_t size, std::uint8_t seed) {
  Bytes out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 31 + (i >> 8));
  return out;
}

}  // namespace morvi::tls::testing
