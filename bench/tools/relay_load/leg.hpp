#pragma once
// One member's side of a relay circuit: the id it puts in its packets and the key of their tags.

#include "base/bytes.hpp"

namespace relay_load {

struct Leg {
  morvi::ByteArray<16> circuit{};
  morvi::ByteArray<32> key{};
};

}  // namespace relay_load
