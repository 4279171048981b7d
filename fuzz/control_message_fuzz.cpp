// Control-message reader under arbitrary bytes: it must never crash, and whatever it
// accepts must survive encode -> decode unchanged. The layout is canonical, so the encoding
// must also equal the input bytes the reader consumed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "protocol/control_message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace morvi;
  auto decoded = protocol::decode_control_message(ByteView(data, size));
  if (!decoded) {
    if (decoded.error().to_string().empty()) std::abort();
    return 0;
  }
  const Bytes encoded = protocol::encode_control_message(*decoded);
  if (encoded.size() != protocol::control_message_size(*decoded)) std::abort();
  if (encoded.size() > size || std::memcmp(encoded.data(), data, encoded.size()) != 0) std::abort();
  auto again = protocol::decode_control_message(encoded);
  if (!again || !(*again == *decoded)) std::abort();
  return 0;
}
