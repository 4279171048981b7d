#include "config/bind_overlap.hpp"

#include <algorithm>
#include <array>

namespace morvi::config {
namespace {

struct Bound {
  bool v4;
  // For IPv4 the remaining twelve bytes carry no meaning and must stay out of comparisons.
  std::array<std::uint8_t, 16> bytes;  // the first 4 for IPv4
};

Bound unmapped(const SocketAddress& address) {
  const auto& b = address.bytes();
  if (address.is_v4()) return {true, b};
  const bool mapped = std::all_of(b.begin(), b.begin() + 10, [](std::uint8_t x) { return x == 0; }) &&
                      b[10] == 0xff && b[11] == 0xff;
  if (!mapped) return {false, b};
  Bound v4{true, {}};
  std::copy(b.begin() + 12, b.end(), v4.bytes.begin());
  return v4;
}

bool unspecified(const Bound& address) {
  const auto end = address.bytes.begin() + (address.v4 ? 4 : 16);
  return std::all_of(address.bytes.begin(), end, [](std::uint8_t x) { return x == 0; });
}

}  // namespace

bool binds_overlap(const SocketAddress& a, const SocketAddress& b) {
  if (a.port() == 0 || a.port() != b.port()) return false;
  const Bound x = unmapped(a);
  const Bound y = unmapped(b);
  if ((!x.v4 && unspecified(x)) || (!y.v4 && unspecified(y))) return true;
  if (x.v4 != y.v4) return false;
  if (unspecified(x) || unspecified(y)) return true;
  const std::size_t length = x.v4 ? 4 : 16;
  return std::equal(x.bytes.begin(), x.bytes.begin() + length, y.bytes.begin());
}

}  // namespace morvi::config
