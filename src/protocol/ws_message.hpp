#pragma once
// One WebSocket message as the session hands it to the frame codec or queues it for the
// writer: its kind and its bytes (Text messages hold UTF-8 text).

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/bytes.hpp"

namespace morvi::protocol {

enum class WsMessageKind : std::uint8_t { Text, Binary, Ping, Pong, Close, RawFrame };

struct WsMessage {
  WsMessageKind kind = WsMessageKind::Binary;
  Bytes data;

  static WsMessage text(std::string_view text) {
    auto bytes = as_bytes(text);
    return {WsMessageKind::Text, Bytes(bytes.begin(), bytes.end())};
  }
  static WsMessage binary(Bytes bytes) { return {WsMessageKind::Binary, std::move(bytes)}; }

  std::string_view text_view() const { return as_text(data); }
  bool operator==(const WsMessage&) const = default;
};

}  // namespace morvi::protocol
