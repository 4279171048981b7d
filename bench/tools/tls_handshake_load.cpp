// Full TLS 1.3 handshakes per second against a running relay, with one chosen key-exchange
// group. Each handshake is a fresh TCP connection and a fresh client session (no ticket is
// ever reused); the connection is reset right after the handshake, so no TIME_WAIT piles up.
//
//   tls_handshake_load HOST PORT GROUP HANDSHAKES THREADS
//
// GROUP is one of the relay's groups: X25519MLKEM768, X25519, P-256 or P-384. Every handshake must
// negotiate that group; any other outcome counts as a failure. Loopback targets only.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "kem/x25519_mlkem768.hpp"

namespace {

constexpr int kMaxThreads = 64;
constexpr long kMaxHandshakes = 1'000'000;
constexpr std::chrono::seconds kTimeLimit{120};

struct Counters {
  std::atomic<long> next{0};
  std::atomic<long> done{0};
  std::atomic<long> failed{0};
};

// The groups the relay accepts: the name given to OpenSSL, the one it reports after the
// handshake, and the TLS code point.
struct Group {
  const char* name;
  const char* negotiated;
  int code_point;
};
constexpr Group kGroups[] = {
    {morvi::kem::kX25519MlKem768Name, morvi::kem::kX25519MlKem768Name, morvi::kem::kX25519MlKem768GroupId},
    {"X25519", "x25519", 0x001D},
    {"P-256", "secp256r1", 0x0017},
    {"P-384", "secp384r1", 0x0018},
};

const Group* find_group(const std::string& name) {
  for (const Group& group : kGroups) {
    if (name == group.name) return &group;
  }
  return nullptr;
}

// OpenSSL reports a built-in group by NID and a provider group by code point and a flag.
bool negotiated(SSL* ssl, const Group& group) {
  const int raw = SSL_get_negotiated_group(ssl);
  if ((raw & 0xFFFF) == morvi::kem::kX25519MlKem768GroupId) return group.code_point == (raw & 0xFFFF);
  const char* name = SSL_group_to_name(ssl, raw);
  return name != nullptr && std::string(name) == group.negotiated;
}

int connect_to(const sockaddr_in& address) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void reset_close(int fd) {
  linger hard{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  ::close(fd);
}

bool one_handshake(SSL_CTX* ctx, const sockaddr_in& address, const Group& expected_group) {
  const int fd = connect_to(address);
  if (fd < 0) return false;
  SSL* ssl = SSL_new(ctx);
  bool ok = ssl != nullptr && SSL_set_fd(ssl, fd) == 1 && SSL_connect(ssl) == 1 &&
            negotiated(ssl, expected_group);
  SSL_free(ssl);
  reset_close(fd);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s HOST PORT GROUP HANDSHAKES THREADS\n", argv[0]);
    return 2;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(std::atoi(argv[2])));
  if (::inet_pton(AF_INET, argv[1], &address.sin_addr) != 1 || (ntohl(address.sin_addr.s_addr) >> 24) != 127) {
    std::fprintf(stderr, "HOST must be an IPv4 loopback address\n");
    return 2;
  }
  const std::string group = argv[3];
  const long total = std::atol(argv[4]);
  const int threads = std::atoi(argv[5]);
  if (total < 1 || total > kMaxHandshakes || threads < 1 || threads > kMaxThreads) {
    std::fprintf(stderr, "HANDSHAKES must be 1..%ld and THREADS 1..%d\n", kMaxHandshakes, kMaxThreads);
    return 2;
  }
  if (!morvi::kem::install_x25519_mlkem768_provider()) {
    std::fprintf(stderr, "cannot install the X25519MLKEM768 provider\n");
    return 1;
  }

  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  if (SSL_CTX_set1_groups_list(ctx, group.c_str()) != 1) {
    std::fprintf(stderr, "unknown group %s\n", group.c_str());
    return 2;
  }
  const Group* expected_group = find_group(group);
  if (expected_group == nullptr) {
    std::fprintf(stderr, "GROUP must be one of X25519MLKEM768, X25519, P-256, P-384\n");
    return 2;
  }

  Counters counters;
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + kTimeLimit;
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      while (counters.next.fetch_add(1) < total && std::chrono::steady_clock::now() < deadline) {
        if (one_handshake(ctx, address, *expected_group)) {
          counters.done.fetch_add(1);
        } else {
          counters.failed.fetch_add(1);
        }
      }
    });
  }
  for (auto& worker : workers) worker.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  SSL_CTX_free(ctx);

  std::printf("group %s (0x%04X): %ld handshakes, %ld failed, %.2f s, %.0f handshakes/s\n", group.c_str(),
              static_cast<unsigned>(expected_group->code_point), counters.done.load(), counters.failed.load(), seconds,
              static_cast<double>(counters.done.load()) / seconds);
  return counters.failed.load() == 0 ? 0 : 1;
}
