#pragma once
// The record of one registered WebSocket connection in the shared clients map. Every other
// part of the relay finds a live connection here: its outbound queue, its authentication
// state, its timers. Entries are held for one short synchronous step only, never across an
// await, and never two at once.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/byte_array_hash.hpp"
#include "base/bytes.hpp"
#include "base/sharded_map.hpp"
#include "base/tcp_endpoint.hpp"
#include "circuits/connection_circuits.hpp"
#include "core/key_bundle.hpp"
#include "protocol/client_payloads.hpp"
#include "sessions/keyed_tags.hpp"
#include "sessions/outbound_queue.hpp"
#include "sessions/rate_limiters.hpp"
#include "sessions/source_key.hpp"

namespace morvi::sessions {

// 16 random bytes naming one registered connection.
using ClientId = ByteArray<16>;
using ConnectionBinding = ByteArray<32>;

// Draws a ClientId from the operating system; a failure panics with
// "Failed to generate random client ID".
ClientId draw_client_id();

struct ClientHandle {
  ClientId client_id{};
  TcpEndpoint peer_addr;
  SourceKey source;
  ConnectionBinding binding{};
  OutboundSender outbound;
  MonotonicInstant last_activity;
  MonotonicInstant last_pong;
  std::optional<MonotonicInstant> ping_sent_at;
  TokenBucket auth_bucket;
  std::uint32_t protocol_version = 0;
  std::optional<ByteArray<32>> challenge;
  std::optional<IdentityKey> identity;
  bool published = false;
  bool closing = false;
  // The connection's read loop is inside a handler: nothing the client sends is read until
  // it ends, so last_activity says nothing of the client's idleness meanwhile.
  bool in_handler = false;
  // The accepted key bundle, set by every accepted publish, kept only in its decoded form
  // (the text form would cost an idle connection about 2 KiB more and nothing reads it). Its
  // asks share it by reference.
  std::shared_ptr<const core::KeyBundleBytes> published_bundle;
  // The circuit layer's part: the sides this connection holds, those it created, its ask
  // window and first_ask_done (set by its first circuit or blinded ask after publishing).
  circuits::ConnectionCircuits circuits;

  ClientHandle(ClientId id, TcpEndpoint peer, SourceKey src, ConnectionBinding bind, OutboundSender sender,
               MonotonicInstant now)
      : client_id(id), peer_addr(peer), source(src), binding(bind), outbound(std::move(sender)),
        last_activity(now), last_pong(now), auth_bucket(now) {}
};

using ClientsMap = ShardedMap<ClientId, ClientHandle, ByteArrayHash>;

}  // namespace morvi::sessions
