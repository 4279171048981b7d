/*
 * Decides from the address bytes alone: IPv4 by its first byte, otherwise ::1 first and then the
 * mapped form, whose last three bytes are free.
 */
#include "config/loopback.hpp"

namespace morvi::config {

bool is_loopback_addr(const SocketAddress& address) {
  const auto& b = address.bytes();
  if (address.is_v4()) return b[0] == 127;
  bool zeros_then_one = b[15] == 1;
  for (int i = 0; i < 15 && zeros_then_one; ++i) zeros_then_one = b[i] == 0;
  if (zeros_then_one) return true;
  for (int i = 0; i < 10; ++i) {
    if (b[i] != 0) return false;
  }
  return b[10] == 0xff && b[11] == 0xff && b[12] == 127;
}

}  // namespace morvi::config
