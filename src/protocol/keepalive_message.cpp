/*
 * Translates between Ping or Pong values and the compact bytes of a keepalive body, fields in the
 * same order both ways.
 */
#include "protocol/keepalive_message.hpp"

#include <utility>

#include "base/compact_reader.hpp"
#include "base/compact_writer.hpp"

namespace morvi::protocol {

Result<KeepaliveMessage, compact::DecodeError> decode_keepalive_message(ByteView body) {
  compact::Reader r(body);
  KeepaliveMessage message;
  // No read is checked by itself: index 2 also enters the Pong branch, and finish() then turns the
  // failure into the error result.
  if (r.variant_index(kKeepaliveVariantCount) == 0) {
    message = keepalive::Ping{r.u64()};
  } else {
    keepalive::Pong pong;
    pong.echo = r.u64();
    pong.time = r.u64();
    message = pong;
  }
  return r.finish(std::move(message));
}

Bytes encode_keepalive_message(const KeepaliveMessage& message, ByteView prefix) {
  return compact::encode_exact(
      [&message](auto& sink) {
        // The variant's alternative order is the wire index, so swapping Ping and Pong would
        // change the format.
        sink.variant_index(static_cast<std::uint32_t>(message.index()));
        if (const auto* ping = std::get_if<keepalive::Ping>(&message)) {
          sink.u64(ping->time);
        } else {
          const auto& pong = std::get<keepalive::Pong>(message);
          sink.u64(pong.echo);
          sink.u64(pong.time);
        }
      },
      prefix);
}

}  // namespace morvi::protocol
