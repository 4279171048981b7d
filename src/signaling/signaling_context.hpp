#pragma once
// What the signaling handlers, offline delivery, salvage and teardown work on: the shared
// tables they reach and the relay identity's hello signature. The application builds one
// from the ServerState (whose copy keeps the tables alive); tests build their own.

#include <chrono>
#include <cstdint>
#include <functional>

#include "base/bytes.hpp"
#include "protocol/relay_identity_info.hpp"
#include "sessions/client_handle.hpp"
#include "sessions/identity_index.hpp"
#include "signaling/offline_store.hpp"

namespace morvi::signaling {

using sessions::ClientId;

// Signs the hello of one connection: its binding and the fresh challenge.
using HelloSigner =
    std::function<protocol::RelayIdentityInfo(const ByteArray<32>& binding, const ByteArray<32>& challenge)>;

// The circuit layer's part of a connection's teardown: its pending asks, and its circuits
// (from the removed record). Unset hooks do nothing.
struct TeardownHooks {
  std::function<void(const ClientId&, std::chrono::steady_clock::time_point now)> release_pending_asks;
  std::function<void(const ClientId&, sessions::ClientHandle& removed, std::chrono::steady_clock::time_point now)>
      release_circuits;
};

struct SignalingContext {
  sessions::ClientsMap& clients;
  sessions::IdentityIndex& identities;
  OfflineTables offline;
  std::uint64_t ttl_secs = 259'200;  // [server.offline_queue] ttl_secs
  HelloSigner sign_hello;
  TeardownHooks teardown_hooks;
};

// How long a delivery or the publish-done message waits for room in the budgets.
inline constexpr std::chrono::seconds kDeliveryBudgetWait{5};

}  // namespace morvi::signaling
