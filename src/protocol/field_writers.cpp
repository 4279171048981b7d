/*
 * Adds named fields to a JSON object that the caller has already opened on the writer and will
 * close itself. Each field goes through begin_field, which checks the position and writes the key,
 * and its value follows at once. Nested arrays and objects are opened and closed within one call.
 */
#include "protocol/field_writers.hpp"

#include "base/panic.hpp"

namespace morvi::protocol {
namespace {

void begin_field(json::Writer& writer, std::string_view key) {
  // Checked before the key goes out; a wrong call order is a programming error, so it panics and
  // returns no error.
  if (!writer.in_object()) panic("JSON field written outside an object");
  writer.key(key);
}

void write_text_field(json::Writer& writer, std::string_view key, std::string_view value) {
  begin_field(writer, key);
  writer.string(value);
}

}  // namespace

void write_status_field(json::Writer& writer, ResponseStatus status) {
  begin_field(writer, "status");
  writer.string(status == ResponseStatus::Error ? "error" : "ok");
}

void write_u64_field(json::Writer& writer, std::string_view key, std::uint64_t value) {
  begin_field(writer, key);
  writer.u64(value);
}

void write_u32_field(json::Writer& writer, std::string_view key, std::uint32_t value) {
  begin_field(writer, key);
  writer.u32(value);
}

void write_string_list_field(json::Writer& writer, std::string_view key, const std::vector<std::string>& values) {
  begin_field(writer, key);
  writer.begin_array();
  for (const auto& value : values) writer.string(value);
  writer.end_array();
}

void write_optional_string_field(json::Writer& writer, std::string_view key, std::string_view value) {
  begin_field(writer, key);
  // The key is written even for an empty value, which comes out as "".
  writer.string(value);
}

void write_relay_identity_field(json::Writer& writer, const RelayIdentityInfo& identity) {
  begin_field(writer, "relay_identity");
  writer.begin_object();
  write_text_field(writer, "key", identity.key);
  write_u32_field(writer, "version", identity.version);
  write_text_field(writer, "signature", identity.signature);
  begin_field(writer, "chain");
  writer.begin_array();
  for (const auto& link : identity.chain) {
    // Each link needs its own object, as begin_field panics inside a bare array. An empty chain is
    // written as [].
    writer.begin_object();
    write_text_field(writer, "prev_key", link.prev_key);
    write_text_field(writer, "new_key", link.new_key);
    write_u32_field(writer, "version", link.version);
    write_text_field(writer, "signature", link.signature);
    writer.end_object();
  }
  writer.end_array();
  writer.end_object();
}

}  // namespace morvi::protocol
