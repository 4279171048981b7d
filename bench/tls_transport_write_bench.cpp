// What the server pays per TLS record it sends: sealing alone (a memory BIO), and sealing
// plus the socket send of the TlsTransport over loopback (one send per record), with one
// part or eight parts per write call. A client thread drains the socket; its CPU time is not
// counted (the figures are the benchmark thread's CPU time).

#include <benchmark/benchmark.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <poll.h>

#include <atomic>
#include <thread>
#include <vector>

#include "tests/tls/loopback_handshake.hpp"
#include "tests/tls/tls_transport_pair.hpp"

namespace {

using namespace morvi;
using namespace morvi::kem;
using namespace morvi::tls;

// Sealing only: an established server connection writing into memory that is thrown away.
void BM_SealRecord(benchmark::State& state) {
  const auto part = static_cast<std::size_t>(state.range(0));
  auto server_ctx = testing::make_server_ctx("X25519");
  auto client_ctx = testing::make_client_ctx("X25519");
  auto h = testing::run_handshake(client_ctx.get(), server_ctx.get());
  if (!h.server_done) {
    state.SkipWithError("handshake");
    return;
  }
  BIO* out = SSL_get_wbio(h.server.get());
  const Bytes data = testing::pattern(part, 1);
  for (auto _ : state) {
    std::size_t n = 0;
    SSL_write_ex(h.server.get(), data.data(), data.size(), &n);
    (void)BIO_reset(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * part));
  state.counters["records/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// Sealing and sending: the transport over a loopback socket, `parts` records per call.
void BM_TransportWrite(benchmark::State& state) {
  const auto part = static_cast<std::size_t>(state.range(0));
  const auto parts_per_call = static_cast<std::size_t>(state.range(1));
  auto config = testing::make_test_server_config();
  auto client_ctx = testing::make_test_client_ctx("X25519");
  testing::TlsPair pair(config, client_ctx.get());
  if (!config || !pair.handshake()) {
    state.SkipWithError("handshake");
    return;
  }
  std::atomic<bool> stop{false};
  std::thread drain([&] {
    std::vector<std::uint8_t> sink(256 * 1024);
    while (!stop.load(std::memory_order_relaxed)) {
      std::size_t n = 0;
      if (SSL_read_ex(pair.client.get(), sink.data(), sink.size(), &n) == 1) continue;
      if (SSL_get_error(pair.client.get(), 0) != SSL_ERROR_WANT_READ) break;
      pollfd p{pair.tcp.client, POLLIN, 0};
      ::poll(&p, 1, 10);
    }
  });
  const Bytes data = testing::pattern(part * parts_per_call, 2);
  std::vector<ByteView> views;
  for (std::size_t i = 0; i < parts_per_call; ++i) views.push_back(ByteView(data).subspan(i * part, part));
  for (auto _ : state) {
    std::size_t consumed = 0;
    while (consumed < data.size()) {
      // Resume from the first part not yet taken: the same leading bytes after a WouldBlock.
      const std::size_t first = consumed / part;
      const net::IoResult r = pair.server->write(std::span(views).subspan(first));
      if (r.status == net::IoStatus::Done) {
        consumed += r.bytes;
      } else if (r.status == net::IoStatus::WouldBlock) {
        pollfd p{pair.tcp.server, POLLOUT, 0};
        ::poll(&p, 1, 10);
      } else {
        state.SkipWithError("write failed");
        break;
      }
    }
  }
  stop = true;
  pair.server->shutdown_write();
  drain.join();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
  state.counters["records/s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * parts_per_call), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_SealRecord)->Arg(1024)->Arg(16384);
BENCHMARK(BM_TransportWrite)->Args({1024, 1})->Args({1024, 8})->Args({16384, 1})->Args({16384, 8});

}  // namespace
