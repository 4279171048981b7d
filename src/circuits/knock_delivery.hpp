#pragma once
// Delivery of one circuit ask's knock: at once to the target's live connection, or into the
// knock store until the target publishes again.

#include "base/bytes.hpp"
#include "circuits/knock_store.hpp"
#include "sessions/client_handle.hpp"
#include "sessions/identity_index.hpp"

namespace morvi::circuits {

// The tables a knock delivery reaches.
struct KnockTables {
  sessions::ClientsMap& clients;
  sessions::IdentityIndex& identities;
  OfflineQueues& queues;
  KnockStore& knocks;
};

// Queues the knock as a SealedDelivery to the target's published connection without waiting
// (a queue or budget without room hands it back, and it is dropped). True only when queued.
bool send_knock_live(const IdentityTag& target, ByteView knock, const sessions::ClientsMap& clients,
                     const sessions::IdentityIndex& identities);

// Delivers live, or stores the knock for the target under the asker's identity and source;
// when the target published in between, takes the stored knock back out and tries once more.
void deliver_knock(const IdentityTag& target, const IdentityTag& asker, Bytes knock, const SourceKey& source,
                   KnockTables& tables);

}  // namespace morvi::circuits
