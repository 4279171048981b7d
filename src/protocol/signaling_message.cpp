#include "protocol/signaling_message.hpp"

#include <chrono>

#include "base/json_record.hpp"
#include "base/json_writer.hpp"
#include "base/uuid.hpp"
#include "protocol/field_writers.hpp"

namespace morvi::protocol {
namespace {

// The envelope writer's first buffer: a typical small reply fits without growing.
constexpr std::size_t kEnvelopeInitialCapacity = 128;

// What a payload value holds when read as {type, data} or [type, data]: the raw texts of
// the two members. A null type counts as absent; a null data is kept as "null".
struct PayloadProbe {
  std::optional<std::string_view> type;
  std::optional<std::string_view> data;
};

// Any shape the probe does not accept (not a container, a repeated member, more than two
// elements) means "no probe": the whole payload is then the data.
std::optional<PayloadProbe> probe_payload(json::Reader reader) {
  PayloadProbe probe;
  const auto take = [&](std::optional<std::string_view>& slot, bool null_is_absent) -> bool {
    auto raw = reader.scan_value();
    if (!raw) return false;
    if (!(null_is_absent && *raw == "null")) slot = *raw;
    return true;
  };
  bool first = true;
  const json::Token token = reader.peek();
  if (token == json::Token::Object) {
    if (!reader.begin_object("payload")) return std::nullopt;
    bool seen_type = false;
    bool seen_data = false;
    std::string_view key;
    for (;;) {
      auto more = reader.next_key(first, key);
      if (!more) return std::nullopt;
      if (!*more) return probe;
      if (key == "type") {
        if (seen_type || !take(probe.type, true)) return std::nullopt;
        seen_type = true;
      } else if (key == "data") {
        if (seen_data || !take(probe.data, false)) return std::nullopt;
        seen_data = true;
      } else if (!reader.skip_value()) {
        return std::nullopt;
      }
    }
  }
  if (token == json::Token::Array) {
    if (!reader.begin_array("payload")) return std::nullopt;
    for (int index = 0;; ++index) {
      auto more = reader.next_element(first);
      if (!more) return std::nullopt;
      if (!*more) return probe;
      if (index >= 2) return std::nullopt;
      if (!take(index == 0 ? probe.type : probe.data, index == 0)) return std::nullopt;
    }
  }
  return std::nullopt;
}

std::uint64_t unix_seconds_now() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
}

}  // namespace

// The payload value: checked and kept as raw text (no tree is built), then read a second
// time only as the two-member probe.
json::JsonStatus json_read(json::Reader& reader, SignalingPayload& out) {
  auto raw = reader.scan_value();
  if (!raw) return fail(std::move(raw).error());
  const auto probe = probe_payload(reader.sub_reader(*raw));
  if (probe && probe->type && probe->type->front() == '"' && probe->data) {
    json::Reader type_reader = reader.sub_reader(*probe->type);
    MORVI_TRY(type_reader.read_string(out.payload_type));
    out.data.emplace(*probe->data);
  } else {
    out.payload_type.clear();
    out.data.emplace(*raw);
  }
  return {};
}

constexpr auto json_record(json::Tag<SignalingMessage>) {
  return json::record<SignalingMessage>(
      "SignalingMessage", json::required("id", &SignalingMessage::id), json::required("type", &SignalingMessage::type),
      json::required("payload", &SignalingMessage::payload),
      json::required("timestamp", &SignalingMessage::timestamp));
}

Result<SignalingMessage, json::JsonError> SignalingMessage::from_json(std::string_view text) {
  return json::parse<SignalingMessage>(text);
}

// The reader checks UTF-8 in every string it passes, keys, skipped values and the raw
// payload included, and refuses any other non-ASCII byte as a syntax error, so bytes and
// text are read alike.
Result<SignalingMessage, json::JsonError> SignalingMessage::from_json_bytes(ByteView bytes) {
  return from_json(as_text(bytes));
}

SignalingMessage SignalingMessage::create(std::string type, SignalingPayload payload) {
  SignalingMessage message;
  message.id = new_uuid_v4();
  message.type = std::move(type);
  message.payload = std::move(payload);
  message.timestamp = unix_seconds_now();
  return message;
}

std::string SignalingMessage::to_json() const {
  json::Writer writer(kEnvelopeInitialCapacity);
  writer.begin_object();
  write_optional_string_field(writer, "id", id);
  write_optional_string_field(writer, "type", type);
  writer.key("payload");
  writer.begin_object();
  write_optional_string_field(writer, "type", payload.payload_type);
  if (payload.data) {
    writer.key("data");
    writer.raw(*payload.data);
  }
  writer.end_object();
  write_u64_field(writer, "timestamp", timestamp);
  writer.end_object();
  return std::move(writer).take();
}

}  // namespace morvi::protocol
