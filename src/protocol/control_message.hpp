#pragma once
// Control messages: the binary requests and notices of the circuit layer, carried as the
// body of a 0x03 frame in the compact binary layout (u32 variant index, then the fields).
//
// The reader checks only the layout (lengths present, tags, enumeration ranges, UTF-8); it
// does not check byte-string sizes against what the relay requires, which is the control
// handler's job. Field names the relay neither fills nor reads are ours.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/bytes.hpp"
#include "base/compact_error.hpp"
#include "base/result.hpp"

namespace morvi::protocol {

using CircuitId = ByteArray<16>;

// Written as a u32 0..10. The relay sends only 0, 2, 3 and 5; the others are valid on the
// wire and carry no meaning here.
enum class ControlErrorCode : std::uint32_t {
  Refused = 0,            // a request that breaks the rules of its variant
  Reserved1 = 1,
  CapacityExceeded = 2,   // "Too many circuits; try again later" and the like
  CircuitNotFound = 3,    // "Circuit not found: {}"
  Reserved4 = 4,
  KeyBundleRequired = 5,  // "publish a key bundle first"
  Reserved6 = 6,
  Reserved7 = 7,
  Reserved8 = 8,
  Reserved9 = 9,
  Reserved10 = 10,
};
inline constexpr std::uint32_t kControlErrorCodeCount = 11;

// Reasons of CircuitClosed are a u32 enumeration 0..4; the relay sends 0.
inline constexpr std::uint32_t kCircuitCloseReasonCount = 5;

inline constexpr std::uint32_t kControlMessageVariantCount = 19;

// Sizes the relay writes or requires (the layout itself does not limit them).
inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kKemPublicKeySize = 1184;
inline constexpr std::size_t kSignatureSize = 64;
inline constexpr std::size_t kKnockSize = 5120;
inline constexpr std::size_t kBlindAskPaddingSize = 5137;

namespace control {

struct Hello {  // 0
  std::optional<CircuitId> client_id;
  std::vector<std::uint32_t> versions;
  std::vector<std::string> capabilities;
  bool operator==(const Hello&) const = default;
};

struct HelloResponse {  // 1
  std::uint32_t version = 0;
  std::uint64_t server_time = 0;
  std::vector<std::string> capabilities;
  bool operator==(const HelloResponse&) const = default;
};

struct CreateCircuit {  // 2
  Bytes target;
  std::optional<Bytes> introduction;
  bool operator==(const CreateCircuit&) const = default;
};

struct CircuitCreated {  // 3
  CircuitId circuit_id{};
  Bytes leg_key;
  CircuitId peer_circuit_id{};
  std::array<std::optional<Bytes>, 5> extras;
  bool operator==(const CircuitCreated&) const = default;
};

struct CircuitResumed {  // 4
  CircuitId circuit_id{};
  Bytes resume_key;
  CircuitId peer_circuit_id{};
  std::uint8_t side = 0;
  bool operator==(const CircuitResumed&) const = default;
};

struct ClosePair {  // 5
  CircuitId circuit_id{};
  bool operator==(const ClosePair&) const = default;
};

struct CircuitClosed {  // 6
  CircuitId circuit_id{};
  std::uint32_t reason = 0;  // 0..4
  bool operator==(const CircuitClosed&) const = default;
};

struct Message7 {  // 7
  bool operator==(const Message7&) const = default;
};

struct Message8 {  // 8
  std::array<std::uint64_t, 4> values{};
  std::uint32_t tail = 0;
  bool operator==(const Message8&) const = default;
};

struct Error {  // 9
  ControlErrorCode code = ControlErrorCode::Refused;
  std::string message;
  bool operator==(const Error&) const = default;
};

struct MessageAck {  // 10
  std::string message_id;
  std::string reserved_0;  // written empty by the relay
  std::string reserved_1;  // written empty by the relay
  std::uint64_t acked_at = 0;
  bool operator==(const MessageAck&) const = default;
};

struct DeliveryReceipt {  // 11
  std::string message_id;
  std::uint64_t at = 0;
  CircuitId circuit_id{};
  bool operator==(const DeliveryReceipt&) const = default;
};

struct ReadReceipt {  // 12
  std::string message_id;
  std::uint64_t at = 0;
  CircuitId circuit_id{};
  bool operator==(const ReadReceipt&) const = default;
};

// A published key bundle as CircuitCreatedV3 carries it: four byte strings (32, 32, 1184
// and 64 bytes when the relay writes them).
struct PeerBundle {
  Bytes identity_key;
  Bytes identity_agreement_key;
  Bytes kem_pk;
  Bytes bundle_signature;
  bool operator==(const PeerBundle&) const = default;
};

struct CircuitCreatedV3 {  // 13
  CircuitId circuit_id{};
  Bytes leg_key;
  CircuitId peer_circuit_id{};
  std::uint8_t side = 0;
  PeerBundle peer_bundle;
  Bytes ephemeral_key_0;
  Bytes ephemeral_key_1;
  Bytes kem_ephemeral_pk_0;
  Bytes kem_ephemeral_pk_1;
  Bytes ephemeral_sig_0;
  Bytes ephemeral_sig_1;
  bool operator==(const CircuitCreatedV3&) const = default;
};

struct SealedDelivery {  // 14
  Bytes sealed;
  bool operator==(const SealedDelivery&) const = default;
};

struct CircuitAsk {  // 15
  Bytes target_identity;
  Bytes ephemeral_key;
  Bytes kem_ephemeral_pk;
  Bytes ephemeral_sig;
  Bytes knock;
  std::optional<CircuitId> resume_circuit;  // sent present; all zero for none
  bool operator==(const CircuitAsk&) const = default;
};

struct BlindAsk {  // 16
  Bytes pair_token;
  Bytes ephemeral_key;
  Bytes kem_ephemeral_pk;
  Bytes ephemeral_sig;
  Bytes padding;
  bool operator==(const BlindAsk&) const = default;
};

struct BlindAskBusy {  // 17
  Bytes busy_key;
  bool operator==(const BlindAskBusy&) const = default;
};

struct Message18 {  // 18
  Bytes data;
  bool operator==(const Message18&) const = default;
};

}  // namespace control

// The alternatives stand in wire order: the variant's index() is the wire index.
using ControlMessage =
    std::variant<control::Hello, control::HelloResponse, control::CreateCircuit, control::CircuitCreated,
                 control::CircuitResumed, control::ClosePair, control::CircuitClosed, control::Message7,
                 control::Message8, control::Error, control::MessageAck, control::DeliveryReceipt,
                 control::ReadReceipt, control::CircuitCreatedV3, control::SealedDelivery, control::CircuitAsk,
                 control::BlindAsk, control::BlindAskBusy, control::Message18>;
static_assert(std::variant_size_v<ControlMessage> == kControlMessageVariantCount);

// Reads one control message from a frame body (the bytes after the type byte). Bytes after
// the message are ignored. Fails with the first layout fault; the error's to_string() is
// the detail text ("io error: unexpected end of file", "invalid value: integer `19`,
// expected variant index 0 <= i < 19", "tag for enum is not valid, found 2", "string is
// not valid utf8: ...").
Result<ControlMessage, compact::DecodeError> decode_control_message(ByteView body);

// The exact encoded size of `message`.
std::size_t control_message_size(const ControlMessage& message);

// The message in the compact layout, behind `prefix` (e.g. the frame's type byte), in one
// buffer allocated at its exact size. Never fails.
Bytes encode_control_message(const ControlMessage& message, ByteView prefix = {});

}  // namespace morvi::protocol
