#pragma once
// The JSON signaling envelope {id, type, payload, timestamp} carried by WebSocket Text
// messages and by Binary messages of type 0x01.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/json_error.hpp"
#include "base/result.hpp"

namespace morvi::protocol {

// A message's payload: its own type word and its data kept as raw JSON text, never parsed
// by the envelope layer (the handler reads it with the payload readers).
struct SignalingPayload {
  std::string payload_type;
  // The exact text of one JSON value, without surrounding white space; absent when none.
  std::optional<std::string> data;

  bool operator==(const SignalingPayload&) const = default;
};

struct SignalingMessage {
  std::string id;
  std::string type;
  SignalingPayload payload;
  std::uint64_t timestamp = 0;  // whole seconds since the Unix epoch

  // Reads one complete JSON text: an object with the keys id, type, payload and timestamp
  // (others skipped, none repeated) or the array of those four values; white space around
  // it, nothing else. The payload is split into its type and data when it is an object (or
  // a two-element array) holding a string "type" and a "data" key; otherwise its whole text
  // is the data and the type is empty. Fails with the reader's error and position.
  static Result<SignalingMessage, json::JsonError> from_json(std::string_view text);
  // The same rules for the body of a Binary 0x01 message; every string and the raw payload
  // must be valid UTF-8.
  static Result<SignalingMessage, json::JsonError> from_json_bytes(ByteView bytes);

  // An outgoing message: a new random UUID v4 id, the type word, the payload taken over and
  // the current wall-clock time (0 before the epoch). A failing random source panics.
  static SignalingMessage create(std::string type, SignalingPayload payload);

  // The compact text: keys id, type, payload ({"type": ..., "data": raw data only when
  // present}) and timestamp, no white space.
  std::string to_json() const;

  bool operator==(const SignalingMessage&) const = default;
};

}  // namespace morvi::protocol
