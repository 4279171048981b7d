// Frame-level costs of the hot path: decoding and encoding a 1 KiB relay packet frame, and
// decoding a typical JSON signaling envelope as a Text message.
#include <benchmark/benchmark.h>

#include "protocol/unified_frame.hpp"

using namespace morvi;
using namespace morvi::protocol;

namespace {

// Measures UnifiedFrame in both directions over messages built in memory, so no socket is
// involved. The relay input is made by encoding a RelayPacket, and the encode run decodes that
// same message first, so both relay runs work on the same frame. Inputs are prepared before the
// timed loops.
WsMessage relay_frame() {
  RelayPacket packet;
  packet.circuit_id.fill(0x11);
  packet.kind = 1;
  packet.flags = 0x81;
  packet.auth_tag.fill(0x22);
  packet.payload = Bytes(1024, 0x5a);
  return UnifiedFrame{packet}.encode();
}

void BM_DecodeRelayFrame1KiB(benchmark::State& state) {
  const WsMessage wire = relay_frame();
  for (auto _ : state) {
    auto frame = UnifiedFrame::decode(wire);
    benchmark::DoNotOptimize(frame);
  }
  // Counts the whole encoded message, so the reported throughput includes the frame's own fields
  // as well as the 1024 payload bytes.
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(wire.data.size()));
}
BENCHMARK(BM_DecodeRelayFrame1KiB);

void BM_EncodeRelayFrame1KiB(benchmark::State& state) {
  // Decoding happens once, outside the loop, so that only encode() is timed.
  auto frame = UnifiedFrame::decode(relay_frame()).value();
  for (auto _ : state) {
    auto wire = frame.encode();
    benchmark::DoNotOptimize(wire);
  }
}
BENCHMARK(BM_EncodeRelayFrame1KiB);

void BM_DecodeSignalingText(benchmark::State& state) {
  const WsMessage wire = WsMessage::text(
      R"({"id":"5b0c3f7e-8a51-4d3e-9f2a-0c1d2e3f4a5b","type":"hello","payload":{"type":"hello",)"
      R"("data":{"version":3,"client_id":"c0ffee","capabilities":["relay","blind"]}},"timestamp":1765550000})");
  for (auto _ : state) {
    auto frame = UnifiedFrame::decode(wire);
    benchmark::DoNotOptimize(frame);
  }
}
BENCHMARK(BM_DecodeSignalingText);

}  // namespace
