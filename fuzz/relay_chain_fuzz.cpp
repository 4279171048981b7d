// The relay identity chain file's text as start-up reads it, for an identity with a fixed
// seed. Properties: a text the JSON reader accepts writes back (in the written form) to a
// text that reads as the same chain and gets the same verdict; an accepted chain has at
// most three links and the newest link's version, and ends at the identity's key.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.hpp"
#include "identity/relay_chain_file.hpp"
#include "identity/relay_identity.hpp"

namespace {

using namespace morvi::identity;

constexpr std::string_view kChainPath = "/etc/morvi/relay_identity.chain";
constexpr std::string_view kPrevChainPath = "/etc/morvi/relay_identity.chain.prev";

// The seed the committed seeds' chains end at: 32 bytes of 0x07.
const morvi::ByteArray<32>& current_key() {
  static const morvi::ByteArray<32> key = [] {
    RelaySeed seed{};
    seed.fill(0x07);
    return relay_public_key_for_seed(seed);
  }();
  return key;
}

bool same_links(const std::vector<RelayLink>& a, const std::vector<RelayLink>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].signature != b[i].signature || a[i].prev_key != b[i].prev_key || a[i].new_key != b[i].new_key ||
        a[i].version != b[i].version) {
      return false;
    }
  }
  return true;
}

std::string error_text(const morvi::Error& error) {
  std::string out = error.message();
  for (const auto& cause : error.causes()) out += "\n" + cause;
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto chain = read_relay_chain(text, current_key(), kChainPath, kPrevChainPath);
  if (chain) {
    FUZZ_CHECK(chain->links.size() <= kMaxRelayChainLinks);
    FUZZ_CHECK(chain->links.empty() ? chain->version == 0 : chain->version == chain->links.back().version);
    if (!chain->links.empty()) FUZZ_CHECK(chain->links.back().new_key == current_key());
  } else {
    FUZZ_CHECK(!chain.error().message().empty());
  }

  const auto parsed = parse_chain_json(text);
  if (!parsed) return 0;
  const std::string written = write_chain_json(*parsed);
  const auto reparsed = parse_chain_json(written);
  FUZZ_CHECK(reparsed && *reparsed == *parsed);
  const auto again = read_relay_chain(written, current_key(), kChainPath, kPrevChainPath);
  FUZZ_CHECK(again.ok() == chain.ok());
  if (chain) {
    FUZZ_CHECK(again->version == chain->version && same_links(again->links, chain->links));
  } else {
    FUZZ_CHECK(error_text(again.error()) == error_text(chain.error()));
  }
  return 0;
}
