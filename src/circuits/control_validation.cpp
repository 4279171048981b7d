/*
 * Picks the shape rules of a message by overload: control_refusal visits the variant and the
 * matching check returns the text of the first broken rule. The texts are string literals, so the
 * returned views stay valid after the message is gone.
 */
#include "circuits/control_validation.hpp"

#include <algorithm>

namespace morvi::circuits {
namespace {

namespace control = protocol::control;
using Refusal = std::optional<std::string_view>;

// Both limits are inclusive: 32 capabilities of 64 bytes pass, while a 33rd entry or a 65th byte
// is refused. The count is tested first, so an overlong list is not scanned.
Refusal check(const control::Hello& m) {
  if (m.capabilities.size() > kMaxHelloCapabilities ||
      std::any_of(m.capabilities.begin(), m.capabilities.end(),
                  [](const std::string& c) { return c.size() > kMaxCapabilityBytes; })) {
    return "too many or too long capabilities";
  }
  return std::nullopt;
}

// Refused whatever it contains, as are the two receipt variants below.
Refusal check(const control::CreateCircuit&) {
  return "CreateCircuit is not supported in protocol v2; use CircuitAsk";
}
Refusal check(const control::DeliveryReceipt&) {
  return "receipts travel end-to-end; control receipts are not accepted";
}
Refusal check(const control::ReadReceipt&) {
  return "receipts travel end-to-end; control receipts are not accepted";
}

Refusal check(const control::CircuitAsk& m) {
  // Only presence is tested; the value itself is not looked at here.
  if (!m.resume_circuit) return "resume_circuit must be present (all-zero for none)";
  if (m.target_identity.size() != protocol::kKeySize) return "target_identity must be 32 bytes";
  if (m.ephemeral_key.size() != protocol::kKeySize) return "ephemeral_key must be 32 bytes";
  if (m.kem_ephemeral_pk.size() != protocol::kKemPublicKeySize) return "kem_ephemeral_pk must be 1184 bytes";
  if (m.ephemeral_sig.size() != protocol::kSignatureSize) return "ephemeral_sig must be 64 bytes";
  // The size test must stay in front: knock[0] on an empty knock would read out of bounds.
  if (m.knock.size() != protocol::kKnockSize || m.knock[0] != 3) return "knock must be a fixed-size sealed payload";
  return std::nullopt;
}

Refusal check(const control::BlindAsk& m) {
  if (m.pair_token.size() != protocol::kKeySize) return "pair_token must be 32 bytes";
  if (m.ephemeral_key.size() != protocol::kKeySize) return "ephemeral_key must be 32 bytes";
  if (m.kem_ephemeral_pk.size() != protocol::kKemPublicKeySize) return "kem_ephemeral_pk must be 1184 bytes";
  if (m.ephemeral_sig.size() != protocol::kSignatureSize) return "ephemeral_sig must be 64 bytes";
  if (m.padding.size() != protocol::kBlindAskPaddingSize) return "blinded ask has the wrong padding";
  // One nonzero byte is enough to refuse. The scan runs only once the size is known to be right.
  if (std::any_of(m.padding.begin(), m.padding.end(), [](std::uint8_t b) { return b != 0; })) {
    return "blinded ask padding must be zero";
  }
  return std::nullopt;
}

// Overload resolution prefers the plain functions above, so this takes just the variants without
// one. A newly added variant passes unchecked until it gets its own overload.
template <class T>
Refusal check(const T&) {
  return std::nullopt;
}

}  // namespace

std::optional<std::string_view> control_refusal(const protocol::ControlMessage& message) {
  return std::visit([](const auto& m) { return check(m); }, message);
}

}  // namespace morvi::circuits
