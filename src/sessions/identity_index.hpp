#pragma once
// The identity index: which registered connection currently speaks for an identity. Written
// by an accepted publish, removed by that connection's teardown only while it still names
// that connection, read by everything that reaches an identity (deliveries, knocks, circuits).

#include "base/byte_array_hash.hpp"
#include "base/sharded_map.hpp"
#include "sessions/keyed_tags.hpp"

namespace morvi::sessions {

using IdentityIndex = ShardedMap<IdentityTag, ByteArray<16>>;

}  // namespace morvi::sessions
