// Feeds arbitrary bytes to the envelope and every client payload reader. A message that is
// read must write and read back to an equal message.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "protocol/client_payloads.hpp"
#include "protocol/kem_pk.hpp"
#include "protocol/signaling_message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace morvi::protocol;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto message = SignalingMessage::from_json_bytes(morvi::ByteView(data, size));
  if (message) {
    auto again = SignalingMessage::from_json(message->to_json());
    if (!again || !(*again == *message)) __builtin_trap();
    (void)HelloPayload::from_payload_data(message->payload.data);
    (void)PublishKeyBundlePayload::from_payload_data(message->payload.data);
  }

  (void)HelloPayload::from_json(text);
  (void)PublishKeyBundlePayload::from_json(text);
  (void)LookupKeyBundlePayload::from_json(text);
  (void)ConnectionRequestPayload::from_json(text);
  (void)IceCandidatePayload::from_json(text);
  (void)RelayRequestPayload::from_json(text);
  (void)decode_kem_pk(text);
  return 0;
}
