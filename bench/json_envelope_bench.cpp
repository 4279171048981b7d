// The JSON hot path of a connection: reading a publish_key_bundle envelope (the largest
// routine client message) and its payload, and writing a hello_response.
#include <benchmark/benchmark.h>

#include <string>

#include "protocol/client_payloads.hpp"
#include "protocol/server_payloads.hpp"
#include "protocol/signaling_message.hpp"

namespace {

// Measures JSON reading and writing for the two handshake messages. The publish text is assembled
// once by hand and parsed again in every iteration, first as an envelope alone and then with its
// payload, so the difference between the two results is the cost of the payload step. The write
// benchmark goes the other way, from a prepared record through a message object to text. Byte
// counts are reported so results read as throughput.
std::string publish_message() {
  // A 1580-character base64 text of the size of an ML-KEM-768 public key.
  std::string kem;
  // A 1184-byte key gives 394 full groups of three bytes and two bytes over, so 395 groups of four
  // characters: 1579 from the alphabet, cycled by i % 64, and one '=' of padding.
  for (int i = 0; i < 1579; ++i) kem.push_back("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"[i % 64]);
  kem.push_back('=');
  return "{\"id\":\"6f1c2d3e-4b5a-4c6d-8e7f-0a1b2c3d4e5f\",\"type\":\"publish_key_bundle\",\"payload\":{\"type\":"
         "\"publish_key_bundle\",\"data\":{\"key_bundle\":{\"identity_key\":\"" +
         std::string(64, 'a') + "\",\"identity_agreement_key\":\"" + std::string(64, 'b') + "\",\"kem_pk\":\"" + kem +
         "\",\"bundle_signature\":\"" + std::string(128, 'c') + "\",\"one_time_pre_keys\":[]},\"conn_signature\":\"" +
         std::string(128, 'd') + "\"}},\"timestamp\":1700000000}";
}

void BM_ReadPublishEnvelope(benchmark::State& state) {
  const std::string text = publish_message();
  for (auto _ : state) {
    auto message = morvi::protocol::SignalingMessage::from_json(text);
    benchmark::DoNotOptimize(message);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadPublishEnvelope);

void BM_ReadPublishEnvelopeAndPayload(benchmark::State& state) {
  const std::string text = publish_message();
  for (auto _ : state) {
    // Parsing the envelope is repeated here on purpose: the payload reader works on the data of a
    // freshly parsed message.
    auto message = morvi::protocol::SignalingMessage::from_json(text);
    auto payload = morvi::protocol::PublishKeyBundlePayload::from_payload_data(message->payload.data);
    benchmark::DoNotOptimize(payload);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadPublishEnvelopeAndPayload);

morvi::protocol::HelloResponsePayload hello_response() {
  using namespace morvi::protocol;
  // 128 hex digits stand for a 64-byte signature, as 64 digits do for a 32-byte key.
  const std::string s(128, 'e');
  RelayIdentityInfo identity{std::string(64, '4'), 1, s, {{std::string(64, '1'), std::string(64, '4'), 1, s}}};
  return HelloResponsePayload{3,
                              ServerInfo{"2.0.0",
                                         {"websocket-relay", "tls1.3", "unified-protocol", "circuit-relay",
                                          "key-auth-v1", "sealed-relay-v1", "mutual-circuits-v1"}},
                              std::string(64, 'a'), 72u, identity};
}

void BM_WriteHelloResponse(benchmark::State& state) {
  const auto record = hello_response();
  // The length is known only after serialising; it is the same in each iteration because the
  // record, id and timestamp are fixed.
  std::size_t bytes = 0;
  for (auto _ : state) {
    // The message is rebuilt inside the loop, so turning the record into a payload is part of the
    // measured cost.
    auto message = morvi::protocol::SignalingMessage{"6f1c2d3e-4b5a-4c6d-8e7f-0a1b2c3d4e5f", "hello_response",
                                                     morvi::protocol::hello_response_payload(record), 1700000000};
    std::string text = message.to_json();
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_WriteHelloResponse);

}  // namespace
