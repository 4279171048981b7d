// Hot-path codecs: a 1 KiB relay packet decoded and encoded, its tag computed and checked,
// and a CircuitCreatedV3 (the largest message the relay writes) encoded.
#include <benchmark/benchmark.h>

#include "protocol/control_message.hpp"
#include "protocol/relay_packet.hpp"

namespace morvi::protocol {
namespace {

// Times the binary codecs on packets and control messages filled with constant bytes. One helper
// builds the relay packet that the decode, encode and tag benchmarks share; the control benchmarks
// fill their own structs with fields of full size, so the copying is realistic although the keys
// and signatures are only filler. Inputs are prepared before each loop, and only the codec or tag
// call and its output buffer are timed.
RelayPacket sample_packet(std::size_t payload_size) {
  RelayPacket p;
  p.circuit_id.fill(0x11);
  p.kind = 1;
  p.flags = 0x81;
  p.auth_tag.fill(0x22);
  p.payload.assign(payload_size, 0x5A);
  return p;
}

void BM_RelayPacketDecode1KiB(benchmark::State& state) {
  const Bytes wire = sample_packet(1024).encode();
  for (auto _ : state) {
    auto packet = RelayPacket::decode(wire);
    benchmark::DoNotOptimize(packet);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * wire.size()));
}
BENCHMARK(BM_RelayPacketDecode1KiB);

void BM_RelayPacketEncode1KiB(benchmark::State& state) {
  const RelayPacket packet = sample_packet(1024);
  for (auto _ : state) {
    // A new buffer per iteration keeps its allocation in the figure; encode_to then appends after
    // the leading type byte.
    Bytes frame{0x02};
    packet.encode_to(frame);
    benchmark::DoNotOptimize(frame.data());
  }
}
BENCHMARK(BM_RelayPacketEncode1KiB);

void BM_RelayTagCheck1KiB(benchmark::State& state) {
  RelayPacket packet = sample_packet(1024);
  RelayKey key{};
  key.fill(0x33);
  // The filler tag is replaced by one computed over the final circuit id and payload, so the check
  // takes the matching path. Changing either field after this line would make it time a mismatch.
  packet.auth_tag = relay_auth_tag16(key, packet.circuit_id, packet.payload);
  for (auto _ : state) benchmark::DoNotOptimize(relay_tag_matches(key, packet));
}
BENCHMARK(BM_RelayTagCheck1KiB);

void BM_CircuitCreatedV3Encode(benchmark::State& state) {
  control::CircuitCreatedV3 m;
  m.circuit_id.fill(1);
  m.leg_key.assign(kKeySize, 2);
  m.peer_circuit_id.fill(3);
  m.side = 1;
  m.peer_bundle = {Bytes(kKeySize, 4), Bytes(kKeySize, 5), Bytes(kKemPublicKeySize, 6), Bytes(kSignatureSize, 7)};
  m.ephemeral_key_0.assign(kKeySize, 8);
  m.ephemeral_key_1.assign(kKeySize, 9);
  m.kem_ephemeral_pk_0.assign(kKemPublicKeySize, 10);
  m.kem_ephemeral_pk_1.assign(kKemPublicKeySize, 11);
  m.ephemeral_sig_0.assign(kSignatureSize, 12);
  m.ephemeral_sig_1.assign(kSignatureSize, 13);
  const ControlMessage message = std::move(m);
  // The type byte is passed as a prefix, so the frame comes out ready to send without a second
  // copy.
  const Bytes type_byte{0x03};
  for (auto _ : state) {
    Bytes frame = encode_control_message(message, type_byte);
    benchmark::DoNotOptimize(frame.data());
  }
}
BENCHMARK(BM_CircuitCreatedV3Encode);

void BM_CircuitAskDecode(benchmark::State& state) {
  control::CircuitAsk ask{Bytes(kKeySize, 1), Bytes(kKeySize, 2), Bytes(kKemPublicKeySize, 3),
                          Bytes(kSignatureSize, 4), Bytes(kKnockSize, 3), CircuitId{}};
  // No prefix is given here, so the decoder's input starts at the message itself.
  const Bytes wire = encode_control_message(ControlMessage(std::move(ask)));
  for (auto _ : state) {
    auto decoded = decode_control_message(wire);
    benchmark::DoNotOptimize(decoded);
  }
}
BENCHMARK(BM_CircuitAskDecode);

}  // namespace
}  // namespace morvi::protocol
