#pragma once
// The circuit layer's fields of one connection's record (ClientHandle::circuits); empty at
// registration, read and changed only while that record is held for writing.

#include <unordered_map>
#include <unordered_set>

#include "base/byte_array_hash.hpp"
#include "circuits/ask_window.hpp"
#include "circuits/circuit_model.hpp"

namespace morvi::circuits {

struct ConnectionCircuits {
  // The sides this connection holds, by its own CircuitId.
  std::unordered_map<CircuitId, ConnCircuit, ByteArrayHash> circuits;
  // Sides of pairs whose creation this connection completed (its own CircuitIds).
  std::unordered_set<CircuitId, ByteArrayHash> created_circuits;
  // Its recent circuit and blinded asks, with the blinded asks' token bucket.
  BlindAskWindow asks;
  // Set by the first CircuitAsk or BlindAsk handled after a publish; never cleared.
  bool first_ask_done = false;
};

}  // namespace morvi::circuits
