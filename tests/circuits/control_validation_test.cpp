/*
 * Runs control_refusal over a table of messages and compares the exact refusal text, or nullopt
 * for an accepted message. The two builders make asks that pass every check, and most cases copy
 * one and spoil a single field, so the expected text points to one rule. Other messages are
 * refused or accepted in their default state.
 */
#include "circuits/control_validation.hpp"

#include <gtest/gtest.h>

namespace morvi::circuits {
namespace {

namespace control = protocol::control;

control::CircuitAsk good_ask() {
  control::CircuitAsk a;
  a.target_identity.assign(32, 1);
  a.ephemeral_key.assign(32, 2);
  a.kem_ephemeral_pk.assign(1184, 3);
  a.ephemeral_sig.assign(64, 4);
  a.knock.assign(5120, 5);
  // The first byte is checked as well as the length: a 2 here is refused with the same text as a
  // knock of 5119 bytes.
  a.knock[0] = 3;
  // The optional must hold a value even when nothing is resumed; leaving it unset is refused.
  a.resume_circuit = protocol::CircuitId{};
  return a;
}

control::BlindAsk good_blind() {
  control::BlindAsk a;
  a.pair_token.assign(32, 1);
  a.ephemeral_key.assign(32, 2);
  a.kem_ephemeral_pk.assign(1184, 3);
  a.ephemeral_sig.assign(64, 4);
  a.padding.assign(5137, 0);
  return a;
}

TEST(ControlValidationTest, RefusalTexts) {
  struct Case {
    protocol::ControlMessage message;
    std::optional<std::string_view> refusal;
  };
  control::Hello ok_hello;
  // Exactly at both limits, 32 entries of 64 characters, and still accepted.
  ok_hello.capabilities.assign(32, std::string(64, 'c'));
  control::Hello many = ok_hello;
  // The 33rd entry is short, so only the count is over the limit.
  many.capabilities.push_back("x");
  control::Hello long_one;
  // A single entry, so only its length of 65 is over the limit.
  long_one.capabilities = {std::string(65, 'c')};
  auto no_resume = good_ask();
  no_resume.resume_circuit.reset();
  no_resume.target_identity.clear();  // the resume rule comes first
  auto short_target = good_ask();
  short_target.target_identity.resize(31);
  auto short_key = good_ask();
  // One byte too long, where most other cases are too short: the size must match exactly.
  short_key.ephemeral_key.resize(33);
  auto short_kem = good_ask();
  short_kem.kem_ephemeral_pk.resize(1183);
  auto short_sig = good_ask();
  short_sig.ephemeral_sig.resize(63);
  auto knock_2 = good_ask();
  knock_2.knock[0] = 2;
  auto knock_short = good_ask();
  knock_short.knock.resize(5119);
  auto token = good_blind();
  token.pair_token.resize(31);
  auto blind_key = good_blind();
  blind_key.ephemeral_key.resize(31);
  auto blind_kem = good_blind();
  blind_kem.kem_ephemeral_pk.resize(1);
  auto blind_sig = good_blind();
  blind_sig.ephemeral_sig.resize(65);
  auto pad_short = good_blind();
  pad_short.padding.resize(5136);
  auto pad_one = good_blind();
  // The length stays 5137 and only the last byte changes, so a check that stopped before the end
  // would miss it.
  pad_one.padding.back() = 1;

  const Case cases[] = {
      {ok_hello, std::nullopt},
      {many, "too many or too long capabilities"},
      {long_one, "too many or too long capabilities"},
      {control::CreateCircuit{}, "CreateCircuit is not supported in protocol v2; use CircuitAsk"},
      {control::DeliveryReceipt{}, "receipts travel end-to-end; control receipts are not accepted"},
      {control::ReadReceipt{}, "receipts travel end-to-end; control receipts are not accepted"},
      {good_ask(), std::nullopt},
      {no_resume, "resume_circuit must be present (all-zero for none)"},
      {short_target, "target_identity must be 32 bytes"},
      {short_key, "ephemeral_key must be 32 bytes"},
      {short_kem, "kem_ephemeral_pk must be 1184 bytes"},
      {short_sig, "ephemeral_sig must be 64 bytes"},
      {knock_2, "knock must be a fixed-size sealed payload"},
      {knock_short, "knock must be a fixed-size sealed payload"},
      {good_blind(), std::nullopt},
      {token, "pair_token must be 32 bytes"},
      {blind_key, "ephemeral_key must be 32 bytes"},
      {blind_kem, "kem_ephemeral_pk must be 1184 bytes"},
      {blind_sig, "ephemeral_sig must be 64 bytes"},
      {pad_short, "blinded ask has the wrong padding"},
      {pad_one, "blinded ask padding must be zero"},
      {control::MessageAck{}, std::nullopt},
      {control::BlindAskBusy{}, std::nullopt},
      {control::ClosePair{}, std::nullopt},
  };
  for (const Case& c : cases) {
    // Several cases share a variant index, so on failure the expected text helps tell them apart.
    EXPECT_EQ(control_refusal(c.message), c.refusal) << "variant " << c.message.index();
  }
}

}  // namespace
}  // namespace morvi::circuits
