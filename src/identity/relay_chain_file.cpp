/*
 * Converts the rotation chain between its JSON text, its hex records and binary links, and decides
 * whether a stored chain may be used. Reading goes from parse_chain_json through decode_chain_link
 * to the signature and continuity checks in read_verified_chain; read_relay_chain then ties the
 * result to one key with chain_ends_at. Writing runs the other way, from chain_links_to_info to
 * write_chain_json, and verifies nothing, so its callers must pass links they already hold as
 * verified.
 */
#include "identity/relay_chain_file.hpp"

#include <fmt/format.h>

#include "base/hex.hpp"
#include "base/json_writer.hpp"
#include "core/relay_pin.hpp"

namespace morvi::identity {

Result<ChainFile, json::JsonError> parse_chain_json(std::string_view text) { return json::parse<ChainFile>(text); }

namespace {

void write_version_field(json::Writer& writer, std::uint32_t version) {
  writer.key("version");
  writer.u32(version);
}

// Hex text to bytes, with the decoder's own description of the first fault.
Result<Bytes> decode_hex_text(std::string_view text) {
  // Characters are checked before the length, so "abz" reports 'z' at position 2 and not an odd
  // number of digits.
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool digit = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!digit) return fail(Error(fmt::format("Invalid character '{}' at position {}", c, i)));
  }
  if (text.size() % 2 != 0) return fail(Error("Odd number of digits"));
  // Dereferenced without a check: this relies on the two tests above having refused text that is
  // not pairs of hex digits.
  return *from_hex(text);
}

// N counts bytes, so a key with N = 32 takes 64 hex characters. The length is compared after
// decoding, so a fault in the hex is reported ahead of a wrong length.
template <std::size_t N>
Result<ByteArray<N>> decode_fixed(std::string_view text, std::string_view length_message) {
  auto bytes = decode_hex_text(text);
  if (!bytes) return fail(std::move(bytes).error());
  if (bytes->size() != N) return fail(Error(std::string(length_message)));
  ByteArray<N> out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

}  // namespace

std::string write_chain_json(const ChainFile& chain) {
  json::Writer writer(256, json::Style::Pretty);
  writer.begin_object();
  write_version_field(writer, chain.version);
  writer.key("links");
  writer.begin_array();
  for (const RelayLinkInfo& link : chain.links) {
    writer.begin_object();
    writer.key("prev_key");
    writer.string(link.prev_key);
    writer.key("new_key");
    writer.string(link.new_key);
    write_version_field(writer, link.version);
    writer.key("signature");
    writer.string(link.signature);
    writer.end_object();
  }
  writer.end_array();
  writer.end_object();
  return std::move(writer).take();
}

Result<RelayLink> decode_chain_link(const RelayLinkInfo& info) {
  RelayLink link;
  auto signature = decode_fixed<64>(info.signature, "bad signature length");
  if (!signature) return fail(std::move(signature).error());
  auto prev_key = decode_fixed<32>(info.prev_key, "bad key length");
  if (!prev_key) return fail(std::move(prev_key).error());
  auto new_key = decode_fixed<32>(info.new_key, "bad key length");
  if (!new_key) return fail(std::move(new_key).error());
  link.signature = *signature;
  link.prev_key = *prev_key;
  link.new_key = *new_key;
  link.version = info.version;
  return link;
}

std::vector<RelayLinkInfo> chain_links_to_info(const std::vector<RelayLink>& links) {
  std::vector<RelayLinkInfo> out;
  out.reserve(links.size());
  for (const RelayLink& link : links) {
    out.push_back(RelayLinkInfo{
        .prev_key = to_hex(link.prev_key),
        .new_key = to_hex(link.new_key),
        .version = link.version,
        .signature = to_hex(link.signature),
    });
  }
  return out;
}

Result<RelayChain> read_verified_chain(std::string_view text) {
  auto chain = parse_chain_json(text);
  if (!chain) return fail(Error("invalid relay_identity.chain", Error(chain.error().to_string())));

  RelayChain out;
  out.version = chain->version;
  out.links.reserve(chain->links.size());
  for (const RelayLinkInfo& info : chain->links) {
    auto link = decode_chain_link(info);
    if (!link) return fail(std::move(link).error());
    out.links.push_back(*link);
  }
  if (out.links.empty()) {
    // Version 0 is the state before any rotation, the one version that needs no link to prove it.
    // {"version": 2, "links": []} is refused here, while version 0 with no links is returned as an
    // empty chain.
    if (chain->version != 0) {
      return fail(Error(fmt::format("relay_identity.chain claims version {} with no links", chain->version)));
    }
    return out;
  }
  // Counted before any signature is checked: a long chain costs no verification.
  if (out.links.size() > kMaxRelayChainLinks) {
    return fail(Error(fmt::format("relay_identity.chain holds more than {} links", kMaxRelayChainLinks)));
  }
  // The oldest link has no predecessor to be compared with, and its version need not be 1, because
  // rotation drops older links: versions 4, 5, 6 pass when the keys connect, while 4, 6 do not.
  for (std::size_t i = 0; i < out.links.size(); ++i) {
    auto verified = core::verify_rotation_link(out.links[i]);
    if (!verified) {
      return fail(Error("relay_identity.chain has a link that does not verify",
                        Error(std::string(core::relay_pin_error_text(verified.error())))));
    }
    if (i > 0) {
      const RelayLink& before = out.links[i - 1];
      // Each link must start at the key where the one before it ended and raise the version by
      // exactly one. Without the UINT32_MAX test the sum would wrap, and a link with version 0
      // would count as the successor of 4294967295.
      const bool continuous = out.links[i].prev_key == before.new_key && before.version != UINT32_MAX &&
                              out.links[i].version == before.version + 1;
      if (!continuous) return fail(Error("relay_identity.chain is not continuous"));
    }
  }
  return out;
}

bool chain_ends_at(const RelayChain& chain, const ByteArray<32>& current_key) {
  // An empty chain names no key, so it fits any seed.
  if (chain.links.empty()) return true;
  const RelayLink& newest = chain.links.back();
  // The file's own version is compared here and not while the chain is verified: a file that says
  // 5 over a newest link of version 4 verifies, but is turned down at this point.
  return newest.new_key == current_key && newest.version == chain.version;
}

Error unmatched_chain_error(std::string_view chain_path, std::string_view prev_chain_path) {
  // Restoring the previous chain works because rotation saves it first, then replaces the chain,
  // and replaces the seed last: a run that stopped in between leaves the old seed beside the new
  // chain.
  return Error(fmt::format(
      "relay_identity.chain does not end at the current key; if a rotation was interrupted before it replaced the "
      "key, restore {} over {} and start again",
      prev_chain_path, chain_path));
}

Result<RelayChain> read_relay_chain(std::string_view text, const ByteArray<32>& current_key,
                                    std::string_view chain_path, std::string_view prev_chain_path) {
  auto chain = read_verified_chain(text);
  if (!chain) return fail(std::move(chain).error());
  if (!chain_ends_at(*chain, current_key)) return fail(unmatched_chain_error(chain_path, prev_chain_path));
  return chain;
}

}  // namespace morvi::identity
