// What the WebSocket reader costs per received byte: one message arriving as a FIN=0 Binary
// frame followed by many 1-byte continuations (the cost must stay linear in what arrives),
// and the same bytes as one large frame, each fed in 64 KiB reads as the read loop does.
#include <benchmark/benchmark.h>

#include <algorithm>

#include "websocket/ws_inbound.hpp"

using namespace morvi;
using namespace morvi::websocket;

namespace {

constexpr std::uint64_t kLimit = 4 * 1024 * 1024;

// A masked client frame (mask 0x01020304) with a 7-bit or 16-bit length, enough here.
void put_frame(Bytes& out, std::uint8_t first, const Bytes& payload) {
  static constexpr std::uint8_t kMask[4] = {1, 2, 3, 4};
  out.push_back(first);
  if (payload.size() < 126) {
    out.push_back(static_cast<std::uint8_t>(0x80 | payload.size()));
  } else {
    out.push_back(0x80 | 126);
    out.push_back(static_cast<std::uint8_t>(payload.size() >> 8));
    out.push_back(static_cast<std::uint8_t>(payload.size()));
  }
  out.insert(out.end(), kMask, kMask + 4);
  for (std::size_t i = 0; i < payload.size(); ++i) out.push_back(payload[i] ^ kMask[i % 4]);
}

Bytes one_byte_fragments(std::size_t fragments) {
  Bytes wire;
  wire.reserve(fragments * 7);
  put_frame(wire, 0x02, Bytes{0x5a});
  for (std::size_t i = 2; i < fragments; ++i) put_frame(wire, 0x00, Bytes{0x5a});
  put_frame(wire, 0x80, Bytes{0x5a});
  return wire;
}

Bytes large_frames(std::size_t bytes) {
  Bytes wire;
  constexpr std::size_t kFrame = 65535;
  for (std::size_t sent = 0; sent < bytes; sent += kFrame) {
    const std::size_t n = std::min(kFrame, bytes - sent);
    const bool first = sent == 0;
    const bool last = sent + n >= bytes;
    put_frame(wire, static_cast<std::uint8_t>((last ? 0x80 : 0x00) | (first ? 0x02 : 0x00)), Bytes(n, 0x5a));
  }
  return wire;
}

// Feeds `wire` as the connection's loop does, in reads of at most 64 KiB into one buffer
// (an incomplete header carried to the next read), and returns the message size.
std::size_t read_all(const Bytes& wire) {
  constexpr std::size_t kRead = 65536;
  WsInbound in(kLimit, kLimit);
  Bytes buffer(kRead + 16);
  std::size_t kept = 0;
  std::size_t at = 0;
  while (at < wire.size()) {
    const std::size_t n = std::min(kRead, wire.size() - at);
    std::copy_n(wire.begin() + static_cast<std::ptrdiff_t>(at), n, buffer.begin() + static_cast<std::ptrdiff_t>(kept));
    at += n;
    const std::span<std::uint8_t> bytes(buffer.data(), kept + n);
    std::size_t used = 0;
    for (;;) {
      auto next = in.next_from(bytes.subspan(used), used);
      if (!next) return 0;
      if (!*next) break;
      return (*next)->data.size();
    }
    kept = bytes.size() - used;
    std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(used), kept, buffer.begin());
  }
  return 0;
}

void BM_OneByteContinuations(benchmark::State& state) {
  const Bytes wire = one_byte_fragments(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(read_all(wire));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(wire.size()));
}
BENCHMARK(BM_OneByteContinuations)->Arg(160'000)->Arg(400'000)->Unit(benchmark::kMillisecond);

void BM_LargeFrames(benchmark::State& state) {
  const Bytes wire = large_frames(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(read_all(wire));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(wire.size()));
}
BENCHMARK(BM_LargeFrames)->Arg(400'000)->Arg(4'000'000)->Unit(benchmark::kMillisecond);

}  // namespace
