#include "tls/key_share_choice.hpp"

#include <algorithm>
#include <cstddef>

namespace morvi::tls {
namespace {

std::uint16_t read_u16(ByteView bytes, std::size_t at) {
  return static_cast<std::uint16_t>((std::uint16_t{bytes[at]} << 8) | bytes[at + 1]);
}

// The vector inside a body that is exactly a 2-byte length and that many bytes.
std::optional<ByteView> length_prefixed_list(ByteView body) {
  if (body.size() < 2) return std::nullopt;
  if (read_u16(body, 0) != body.size() - 2) return std::nullopt;
  return body.subspan(2);
}

bool contains(ByteView group_list, std::uint16_t group) {
  for (std::size_t at = 0; at < group_list.size(); at += 2) {
    if (read_u16(group_list, at) == group) return true;
  }
  return false;
}

}  // namespace

std::optional<std::uint16_t> choose_key_share_group(ByteView key_share, ByteView supported_groups,
                                                    std::span<const std::uint16_t> server_preference) {
  const auto groups = length_prefixed_list(supported_groups);
  if (!groups || groups->empty() || groups->size() % 2 != 0) return std::nullopt;
  const auto shares = length_prefixed_list(key_share);
  if (!shares) return std::nullopt;

  // The whole list is checked before anything is chosen: one bad entry anywhere ends the
  // handshake, so a choice made from the good entries before it would be meaningless.
  std::size_t best_rank = server_preference.size();
  bool scanning = true;
  std::size_t at = 0;
  while (at < shares->size()) {
    if (shares->size() - at < 4) return std::nullopt;
    const std::uint16_t group = read_u16(*shares, at);
    const std::size_t share_length = read_u16(*shares, at + 2);
    if (share_length == 0 || shares->size() - at - 4 < share_length) return std::nullopt;
    at += 4 + share_length;

    if (!scanning) continue;
    if (!contains(*groups, group)) {
      scanning = false;  // refused here: later shares are never reached
      continue;
    }
    const auto found = std::find(server_preference.begin(), server_preference.end(), group);
    best_rank = std::min(best_rank, static_cast<std::size_t>(found - server_preference.begin()));
  }
  if (best_rank == server_preference.size()) return std::nullopt;
  return server_preference[best_rank];
}

}  // namespace morvi::tls
