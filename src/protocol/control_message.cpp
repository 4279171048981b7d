/*
 * Encodes and decodes control messages in the compact binary layout. On the way out, write_message
 * puts the variant index first and std::visit picks the write_fields overload for the message; the
 * same templates serve for measuring the size and for filling the buffer. On the way in,
 * read_message switches on the index and calls the matching reader. Reader calls return plain
 * values with no check in between, and reader.finish turns the outcome into a message or an error.
 * The layout carries no field names, so each writer and its reader must list the same fields in
 * the same order.
 */
#include "protocol/control_message.hpp"

#include <utility>

#include "base/compact_reader.hpp"
#include "base/compact_writer.hpp"

namespace morvi::protocol {
namespace {

using compact::Reader;
using compact::write_bincode_id16;
using compact::write_bincode_optional_bytes;
using namespace control;

// Smallest wire size of one list item, for bounding reservations: a u32, or a text's
// length prefix.
constexpr std::size_t kU32WireSize = 4;
// An empty text still takes its 8-byte length, so 80 remaining bytes hold at most 10 texts,
// whatever count the message claims.
constexpr std::size_t kTextMinWireSize = 8;

// ---- writing: one overload per variant, generic over SizeCounter and Writer ----

template <class Sink>
void write_optional_id16(Sink& s, const std::optional<CircuitId>& id) {
  s.option_tag(id.has_value());
  if (id) write_bincode_id16(s, *id);
}

// The count goes first because the reader needs it to know where the list stops; an empty list is
// the count alone.
template <class Sink>
void write_texts(Sink& s, const std::vector<std::string>& texts) {
  s.count(texts.size());
  for (const auto& t : texts) s.string(t);
}

template <class Sink>
void write_fields(Sink& s, const Hello& m) {
  write_optional_id16(s, m.client_id);
  s.count(m.versions.size());
  for (std::uint32_t v : m.versions) s.u32(v);
  write_texts(s, m.capabilities);
}

template <class Sink>
void write_fields(Sink& s, const HelloResponse& m) {
  s.u32(m.version);
  s.u64(m.server_time);
  write_texts(s, m.capabilities);
}

template <class Sink>
void write_fields(Sink& s, const CreateCircuit& m) {
  s.bytes(m.target);
  write_bincode_optional_bytes(s, m.introduction);
}

template <class Sink>
void write_fields(Sink& s, const CircuitCreated& m) {
  write_bincode_id16(s, m.circuit_id);
  s.bytes(m.leg_key);
  write_bincode_id16(s, m.peer_circuit_id);
  // The five slots have no count in front, as the array's size is fixed in the type. Changing that
  // size changes the wire format.
  for (const auto& extra : m.extras) write_bincode_optional_bytes(s, extra);
}

template <class Sink>
void write_fields(Sink& s, const CircuitResumed& m) {
  write_bincode_id16(s, m.circuit_id);
  s.bytes(m.resume_key);
  write_bincode_id16(s, m.peer_circuit_id);
  s.u8(m.side);
}

template <class Sink>
void write_fields(Sink& s, const ClosePair& m) {
  write_bincode_id16(s, m.circuit_id);
}

template <class Sink>
void write_fields(Sink& s, const CircuitClosed& m) {
  write_bincode_id16(s, m.circuit_id);
  // The reason is not checked here. It must stay below kCircuitCloseReasonCount, or
  // decode_control_message will refuse the result.
  s.variant_index(m.reason);
}

// With no fields to add, the whole message is its 4-byte variant index.
template <class Sink>
void write_fields(Sink&, const Message7&) {}

template <class Sink>
void write_fields(Sink& s, const Message8& m) {
  // A fixed array again, so no count: four u64 values and the u32 tail make 36 bytes after the
  // variant index.
  for (std::uint64_t v : m.values) s.u64(v);
  s.u32(m.tail);
}

template <class Sink>
void write_fields(Sink& s, const Error& m) {
  // The enumerator's number is the wire value, so CircuitNotFound goes out as 3.
  s.variant_index(static_cast<std::uint32_t>(m.code));
  s.string(m.message);
}

template <class Sink>
void write_fields(Sink& s, const MessageAck& m) {
  s.string(m.message_id);
  s.string(m.reserved_0);
  s.string(m.reserved_1);
  s.u64(m.acked_at);
}

// Both receipts have the same members and the same layout; only the variant index, 11 or 12, tells
// them apart on the wire.
template <class Sink, class Receipt>
void write_receipt(Sink& s, const Receipt& m) {
  s.string(m.message_id);
  s.u64(m.at);
  write_bincode_id16(s, m.circuit_id);
}

template <class Sink>
void write_fields(Sink& s, const DeliveryReceipt& m) {
  write_receipt(s, m);
}

template <class Sink>
void write_fields(Sink& s, const ReadReceipt& m) {
  write_receipt(s, m);
}

template <class Sink>
void write_fields(Sink& s, const CircuitCreatedV3& m) {
  write_bincode_id16(s, m.circuit_id);
  s.bytes(m.leg_key);
  write_bincode_id16(s, m.peer_circuit_id);
  s.u8(m.side);
  // The bundle's members are written in line, with nothing marking where the nested struct begins
  // or ends.
  s.bytes(m.peer_bundle.identity_key);
  s.bytes(m.peer_bundle.identity_agreement_key);
  s.bytes(m.peer_bundle.kem_pk);
  s.bytes(m.peer_bundle.bundle_signature);
  s.bytes(m.ephemeral_key_0);
  s.bytes(m.ephemeral_key_1);
  s.bytes(m.kem_ephemeral_pk_0);
  s.bytes(m.kem_ephemeral_pk_1);
  s.bytes(m.ephemeral_sig_0);
  s.bytes(m.ephemeral_sig_1);
}

template <class Sink>
void write_fields(Sink& s, const SealedDelivery& m) {
  s.bytes(m.sealed);
}

template <class Sink>
void write_fields(Sink& s, const CircuitAsk& m) {
  s.bytes(m.target_identity);
  s.bytes(m.ephemeral_key);
  s.bytes(m.kem_ephemeral_pk);
  s.bytes(m.ephemeral_sig);
  s.bytes(m.knock);
  // An empty optional is written as the absent tag without an id, which is not the same bytes as a
  // present id of all zeros.
  write_optional_id16(s, m.resume_circuit);
}

template <class Sink>
void write_fields(Sink& s, const BlindAsk& m) {
  s.bytes(m.pair_token);
  s.bytes(m.ephemeral_key);
  s.bytes(m.kem_ephemeral_pk);
  s.bytes(m.ephemeral_sig);
  s.bytes(m.padding);
}

template <class Sink>
void write_fields(Sink& s, const BlindAskBusy& m) {
  s.bytes(m.busy_key);
}

template <class Sink>
void write_fields(Sink& s, const Message18& m) {
  s.bytes(m.data);
}

template <class Sink>
void write_message(Sink& s, const ControlMessage& message) {
  // The index comes from the position in ControlMessage, so moving an alternative renumbers the
  // wire: Error is 9 only because nine types stand before it.
  s.variant_index(static_cast<std::uint32_t>(message.index()));
  // A write_fields overload for a new variant has to be declared above this function. The message
  // types live in namespace control, so argument-dependent lookup would not find one added further
  // down.
  std::visit([&s](const auto& m) { write_fields(s, m); }, message);
}

// ---- reading: one function per variant, fields in wire order ----

std::optional<CircuitId> read_optional_id16(Reader& r) {
  return r.optional<CircuitId>([](Reader& in) { return in.array<16>(); });
}

std::optional<Bytes> read_optional_bytes(Reader& r) {
  return r.optional<Bytes>([](Reader& in) { return in.bytes(); });
}

// The count comes from the sender, so the smallest item size is passed along to keep the
// reservation within what the body could hold.
std::vector<std::string> read_texts(Reader& r) {
  return r.list<std::string>(kTextMinWireSize, [](Reader& in) { return in.string(); });
}

// Each read moves the reader forward, so the order of these statements is the wire order. The same
// holds for all the readers below.
Hello read_hello(Reader& r) {
  Hello m;
  m.client_id = read_optional_id16(r);
  m.versions = r.list<std::uint32_t>(kU32WireSize, [](Reader& in) { return in.u32(); });
  m.capabilities = read_texts(r);
  return m;
}

HelloResponse read_hello_response(Reader& r) {
  HelloResponse m;
  m.version = r.u32();
  m.server_time = r.u64();
  m.capabilities = read_texts(r);
  return m;
}

CreateCircuit read_create_circuit(Reader& r) {
  CreateCircuit m;
  m.target = r.bytes();
  m.introduction = read_optional_bytes(r);
  return m;
}

CircuitCreated read_circuit_created(Reader& r) {
  CircuitCreated m;
  m.circuit_id = r.array<16>();
  m.leg_key = r.bytes();
  m.peer_circuit_id = r.array<16>();
  for (auto& extra : m.extras) extra = read_optional_bytes(r);
  return m;
}

CircuitResumed read_circuit_resumed(Reader& r) {
  CircuitResumed m;
  m.circuit_id = r.array<16>();
  m.resume_key = r.bytes();
  m.peer_circuit_id = r.array<16>();
  m.side = r.u8();
  return m;
}

ClosePair read_close_pair(Reader& r) { return ClosePair{r.array<16>()}; }

CircuitClosed read_circuit_closed(Reader& r) {
  CircuitClosed m;
  m.circuit_id = r.array<16>();
  // The argument is an exclusive limit: 4 is the last reason accepted and 5 is a decode error.
  m.reason = r.variant_index(kCircuitCloseReasonCount);
  return m;
}

Message8 read_message8(Reader& r) {
  Message8 m;
  for (auto& v : m.values) v = r.u64();
  m.tail = r.u32();
  return m;
}

Error read_error(Reader& r) {
  Error m;
  // The range is checked before the cast: 10 becomes Reserved10, while 11 is refused and does not
  // turn into an enumerator that does not exist.
  m.code = static_cast<ControlErrorCode>(r.variant_index(kControlErrorCodeCount));
  m.message = r.string();
  return m;
}

MessageAck read_message_ack(Reader& r) {
  MessageAck m;
  m.message_id = r.string();
  m.reserved_0 = r.string();
  m.reserved_1 = r.string();
  m.acked_at = r.u64();
  return m;
}

// The type appears only in the return value, so callers must name it, as in
// read_receipt<ReadReceipt>.
template <class Receipt>
Receipt read_receipt(Reader& r) {
  Receipt m;
  m.message_id = r.string();
  m.at = r.u64();
  m.circuit_id = r.array<16>();
  return m;
}

// Most fields here are byte strings of the same type, so two swapped lines would still compile and
// decode without an error, yet leave keys and signatures in the wrong members. Check any change
// line by line against write_fields.
CircuitCreatedV3 read_circuit_created_v3(Reader& r) {
  CircuitCreatedV3 m;
  m.circuit_id = r.array<16>();
  m.leg_key = r.bytes();
  m.peer_circuit_id = r.array<16>();
  m.side = r.u8();
  m.peer_bundle.identity_key = r.bytes();
  m.peer_bundle.identity_agreement_key = r.bytes();
  m.peer_bundle.kem_pk = r.bytes();
  m.peer_bundle.bundle_signature = r.bytes();
  m.ephemeral_key_0 = r.bytes();
  m.ephemeral_key_1 = r.bytes();
  m.kem_ephemeral_pk_0 = r.bytes();
  m.kem_ephemeral_pk_1 = r.bytes();
  m.ephemeral_sig_0 = r.bytes();
  m.ephemeral_sig_1 = r.bytes();
  return m;
}

CircuitAsk read_circuit_ask(Reader& r) {
  CircuitAsk m;
  m.target_identity = r.bytes();
  m.ephemeral_key = r.bytes();
  m.kem_ephemeral_pk = r.bytes();
  m.ephemeral_sig = r.bytes();
  m.knock = r.bytes();
  m.resume_circuit = read_optional_id16(r);
  return m;
}

BlindAsk read_blind_ask(Reader& r) {
  BlindAsk m;
  m.pair_token = r.bytes();
  m.ephemeral_key = r.bytes();
  m.kem_ephemeral_pk = r.bytes();
  m.ephemeral_sig = r.bytes();
  // The padding is kept in the message like any other field, so a decoded BlindAsk encodes to its
  // full size again.
  m.padding = r.bytes();
  return m;
}

ControlMessage read_message(Reader& r) {
  // The case numbers are positions in ControlMessage. A new variant needs a case here, a
  // write_fields overload and a higher kControlMessageVariantCount. The static_assert compares
  // only the count with the variant, so a forgotten case would compile and come back as Message7.
  switch (r.variant_index(kControlMessageVariantCount)) {
    case 0: return read_hello(r);
    case 1: return read_hello_response(r);
    case 2: return read_create_circuit(r);
    case 3: return read_circuit_created(r);
    case 4: return read_circuit_resumed(r);
    case 5: return read_close_pair(r);
    case 6: return read_circuit_closed(r);
    case 7: return Message7{};
    case 8: return read_message8(r);
    case 9: return read_error(r);
    case 10: return read_message_ack(r);
    case 11: return read_receipt<DeliveryReceipt>(r);
    case 12: return read_receipt<ReadReceipt>(r);
    case 13: return read_circuit_created_v3(r);
    case 14: return SealedDelivery{r.bytes()};
    case 15: return read_circuit_ask(r);
    case 16: return read_blind_ask(r);
    case 17: return BlindAskBusy{r.bytes()};
    case 18: return Message18{r.bytes()};
    default: return Message7{};  // unreachable: variant_index refuses 19 and above
  }
}

}  // namespace

Result<ControlMessage, compact::DecodeError> decode_control_message(ByteView body) {
  Reader reader(body);
  ControlMessage message = read_message(reader);
  // Faults met while reading surface only here, so the message must not be used before finish has
  // accepted it. An empty body already faults at the variant index.
  return reader.finish(std::move(message));
}

// Runs the real writing code against a counter, so the size follows any change to write_fields. A
// prefix is not included: Message7 counts 4 bytes, but encodes to 5 behind a one-byte prefix.
std::size_t control_message_size(const ControlMessage& message) {
  compact::SizeCounter counter;
  write_message(counter, message);
  return counter.size();
}

Bytes encode_control_message(const ControlMessage& message, ByteView prefix) {
  // The lambda is generic so that encode_exact can run it with different sink types.
  return compact::encode_exact([&message](auto& sink) { write_message(sink, message); }, prefix);
}

}  // namespace morvi::protocol
