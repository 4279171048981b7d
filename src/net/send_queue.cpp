/*
 * Asks the kernel how much of a socket's output is still unacknowledged, leaving out a queued FIN.
 */
#include "net/send_queue.hpp"

#include <linux/sockios.h>
#include <sys/ioctl.h>

namespace morvi::net {

std::optional<std::uint64_t> unacknowledged_bytes(int fd, bool fin_queued) {
  int left = 0;
  if (::ioctl(fd, SIOCOUTQ, &left) != 0 || left < 0) return std::nullopt;
  if (fin_queued && left > 0) --left;
  return static_cast<std::uint64_t>(left);
}

}  // namespace morvi::net
