#include "net/send_queue.hpp"

#include <linux/sockios.h>
#include <sys/ioctl.h>

namespace morvi::net {

std::optional<std::uint64_t> unacknowledged_bytes(int fd) {
  int left = 0;
  if (::ioctl(fd, SIOCOUTQ, &left) != 0 || left < 0) return std::nullopt;
  return static_cast<std::uint64_t>(left);
}

}  // namespace morvi::net
