// Relay-packet decoder under arbitrary bytes: it must never crash, and an accepted packet
// must survive encode -> decode unchanged; its encoding is the consumed input with the
// flag bits outside 0x8F cleared.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "protocol/relay_packet.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace morvi;
  using protocol::RelayPacket;
  auto decoded = RelayPacket::decode(ByteView(data, size));
  if (!decoded) return 0;
  if ((decoded->flags & ~protocol::kRelayFlagMask) != 0) std::abort();
  Bytes encoded = decoded->encode();
  if (encoded.size() != decoded->encoded_size() || encoded.size() > size) std::abort();
  Bytes expected(data, data + encoded.size());
  expected[17] &= protocol::kRelayFlagMask;
  if (encoded != expected) std::abort();
  auto again = RelayPacket::decode(encoded);
  if (!again || !(*again == *decoded)) std::abort();
  return 0;
}
