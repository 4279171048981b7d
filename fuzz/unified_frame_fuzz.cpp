// UnifiedFrame::decode on arbitrary messages: the first input byte picks Text or Binary.
// Whatever decodes must encode and decode again to an equal frame.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "protocol/unified_frame.hpp"

using namespace morvi::protocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  WsMessage message;
  message.kind = (data[0] & 1) ? WsMessageKind::Text : WsMessageKind::Binary;
  message.data.assign(data + 1, data + size);
  auto frame = UnifiedFrame::decode(message);
  if (!frame) {
    if (frame.error().text().empty()) std::abort();
    return 0;
  }
  auto again = UnifiedFrame::decode(frame->encode());
  if (!again || !(*again == *frame)) std::abort();
  return 0;
}
