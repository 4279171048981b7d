// PROXY v2 header reader on arbitrary bytes: the incremental size query and the parser must
// agree, never read past the input, and never accept a header longer than the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "app/proxy_header.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  morvi::ByteView bytes(data, size);
  auto needed = morvi::app::proxy_header_bytes_needed(bytes);
  auto parsed = morvi::app::parse_proxy_header(bytes);
  if (parsed) {
    if (parsed->size > size || parsed->size < morvi::app::kProxyHeaderFixedSize) std::abort();
    // A complete header needs no more bytes.
    if (!needed || needed.value() != 0) std::abort();
  }
  return 0;
}
