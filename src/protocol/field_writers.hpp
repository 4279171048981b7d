#pragma once
// Writers of one member of a JSON object being written, shared by the payload builders, the
// envelope writer and the signaling handler. Each writes the key and the value (the writer
// adds the comma); calling one while the writer is not inside an object panics.

#include <cstdint>
#include <string_view>
#include <vector>
#include <string>

#include "base/json_writer.hpp"
#include "protocol/relay_identity_info.hpp"

namespace morvi::protocol {

enum class ResponseStatus : std::uint8_t { Ok, Error };

// "status": "ok" or "error".
void write_status_field(json::Writer& writer, ResponseStatus status);
void write_u64_field(json::Writer& writer, std::string_view key, std::uint64_t value);
void write_u32_field(json::Writer& writer, std::string_view key, std::uint32_t value);
// An array of strings in list order.
void write_string_list_field(json::Writer& writer, std::string_view key, const std::vector<std::string>& values);
// A string member; callers write it only for a present value.
void write_optional_string_field(json::Writer& writer, std::string_view key, std::string_view value);
// "relay_identity": {key, version, signature, chain: [{prev_key, new_key, version, signature}...]}.
void write_relay_identity_field(json::Writer& writer, const RelayIdentityInfo& identity);

}  // namespace morvi::protocol
