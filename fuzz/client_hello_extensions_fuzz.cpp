// What the server reads in a ClientHello before OpenSSL answers it: the choice among the
// client's key shares, and the ALPN test that sends a hello to the ACME validation
// configuration. Two kinds of input, by the first byte: raw extension bodies (a 2-byte
// length splits the rest into key_share and supported_groups; the whole rest is also read
// as an ALPN body), or a description from which well-formed key_share and supported_groups
// bodies are built. For raw bodies the choice must be one of the server's groups, and the
// ALPN test must accept exactly the one body that lists "acme-tls/1" alone; for built ones
// the choice must be what the rule says, computed here from the description: among the
// shares before the first one whose group the client did not list as supported, the one
// whose group the server prefers.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.hpp"
#include "tls/key_share_choice.hpp"
#include "tls/server_groups.hpp"
#include "tls/tls_server_config.hpp"

namespace {

using morvi::ByteView;
using morvi::tls::choose_key_share_group;
using morvi::tls::kServerGroupIds;

// The server's groups, GREASE and two groups the server does not speak.
constexpr std::array<std::uint16_t, 8> kPalette = {0x11EC, 0x001D, 0x0017, 0x0018, 0x0A0A, 0x0019, 0x0100, 0x6399};

void put_u16(std::vector<std::uint8_t>& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value));
}

std::optional<std::uint16_t> expected_choice(const std::vector<std::uint16_t>& shares,
                                             const std::vector<std::uint16_t>& supported) {
  std::optional<std::size_t> best;
  for (const std::uint16_t group : shares) {
    if (std::find(supported.begin(), supported.end(), group) == supported.end()) break;
    const auto rank = static_cast<std::size_t>(std::find(kServerGroupIds.begin(), kServerGroupIds.end(), group) -
                                               kServerGroupIds.begin());
    if (rank < kServerGroupIds.size() && (!best || rank < *best)) best = rank;
  }
  if (!best) return std::nullopt;
  return kServerGroupIds[*best];
}

void check_built(const std::uint8_t* data, std::size_t size) {
  std::size_t at = 0;
  auto next = [&]() -> std::uint8_t { return at < size ? data[at++] : 0; };
  std::vector<std::uint16_t> supported;
  const std::size_t group_count = 1 + next() % 8;
  for (std::size_t i = 0; i < group_count; ++i) supported.push_back(kPalette[next() % kPalette.size()]);
  std::vector<std::uint16_t> share_groups;
  std::vector<std::uint8_t> shares;
  const std::size_t share_count = next() % 6;
  for (std::size_t i = 0; i < share_count; ++i) {
    const std::uint16_t group = kPalette[next() % kPalette.size()];
    const std::size_t length = 1 + next() % 40;
    share_groups.push_back(group);
    put_u16(shares, group);
    put_u16(shares, static_cast<std::uint16_t>(length));
    for (std::size_t k = 0; k < length; ++k) shares.push_back(next());
  }
  std::vector<std::uint8_t> key_share;
  put_u16(key_share, static_cast<std::uint16_t>(shares.size()));
  key_share.insert(key_share.end(), shares.begin(), shares.end());
  std::vector<std::uint8_t> groups;
  put_u16(groups, static_cast<std::uint16_t>(2 * supported.size()));
  for (const std::uint16_t group : supported) put_u16(groups, group);

  FUZZ_CHECK(choose_key_share_group(key_share, groups, kServerGroupIds) == expected_choice(share_groups, supported));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  if (data[0] & 1) {
    check_built(data + 1, size - 1);
    return 0;
  }
  // 2-byte list length 11, 1-byte name length 10, the name.
  constexpr std::string_view kOnlyAcme("\x00\x0b\x0a" "acme-tls/1", 13);
  const ByteView alpn(data + 1, size - 1);
  FUZZ_CHECK(morvi::tls::is_acme_validation_alpn(alpn) == (morvi::as_text(alpn) == kOnlyAcme));

  if (size < 3) return 0;
  const std::size_t rest = size - 3;
  const std::size_t split = ((std::size_t{data[1]} << 8) | data[2]) % (rest + 1);
  const ByteView key_share(data + 3, split);
  const ByteView supported_groups(data + 3 + split, rest - split);
  const auto chosen = choose_key_share_group(key_share, supported_groups, kServerGroupIds);
  if (chosen) {
    FUZZ_CHECK(std::find(kServerGroupIds.begin(), kServerGroupIds.end(), *chosen) != kServerGroupIds.end());
  }
  return 0;
}
