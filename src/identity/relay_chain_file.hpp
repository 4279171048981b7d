#pragma once
// The rotation chain as it is stored in "relay_identity.chain" (and ".prev"): a JSON object
// {"version": u32, "links": [RelayLinkInfo, ...]}, each link
// {"prev_key", "new_key", "version", "signature"} with lower-case hex on writing, either case
// on reading. Both members are required and may not repeat; the reader also takes the array
// form of either object (values in member order). Written pretty-printed (two-space
// indentation, one member per line, no newline at the end).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_error.hpp"
#include "base/json_record.hpp"
#include "base/result.hpp"
#include "identity/relay_identity.hpp"

namespace morvi::identity {

inline constexpr std::string_view kChainFileName = "relay_identity.chain";
inline constexpr std::string_view kPrevChainFileName = "relay_identity.chain.prev";

struct RelayLinkInfo {
  std::string prev_key;   // 64 hex characters
  std::string new_key;    // 64 hex characters
  std::uint32_t version = 0;
  std::string signature;  // 128 hex characters

  bool operator==(const RelayLinkInfo&) const = default;
};

struct ChainFile {
  std::uint32_t version = 0;
  std::vector<RelayLinkInfo> links;

  bool operator==(const ChainFile&) const = default;
};

constexpr auto json_record(json::Tag<RelayLinkInfo>) {
  return json::record<RelayLinkInfo>("RelayLinkInfo", json::required("prev_key", &RelayLinkInfo::prev_key),
                                     json::required("new_key", &RelayLinkInfo::new_key),
                                     json::required("version", &RelayLinkInfo::version),
                                     json::required("signature", &RelayLinkInfo::signature));
}
constexpr auto json_record(json::Tag<ChainFile>) {
  return json::record<ChainFile>("ChainFile", json::required("version", &ChainFile::version),
                                 json::required("links", &ChainFile::links));
}

// The whole text as a ChainFile, or the JSON error (syntax, type, missing or repeated
// member, trailing text).
Result<ChainFile, json::JsonError> parse_chain_json(std::string_view text);

// The written form of a chain file.
std::string write_chain_json(const ChainFile& chain);

// Decodes one link: signature first ("bad signature length" unless 64 bytes), then prev_key
// and new_key ("bad key length" unless 32 bytes each); text that is not hex fails with the
// hex decoder's message ("Odd number of digits", "Invalid character 'x' at position n").
Result<RelayLink> decode_chain_link(const RelayLinkInfo& info);

// The links in lower-case hex, order kept.
std::vector<RelayLinkInfo> chain_links_to_info(const std::vector<RelayLink>& links);

// What a chain file gives the identity that reads it.
struct RelayChain {
  std::vector<RelayLink> links;  // oldest first, at most kMaxRelayChainLinks
  std::uint32_t version = 0;     // 0 without links, else the newest link's
};

// Reads the text of a chain file, in order: the JSON ("invalid relay_identity.chain" caused by
// the JSON error), every link (decode_chain_link's errors), no links with a version other than
// 0 ("relay_identity.chain claims version {} with no links"), more than 3 links ("... holds
// more than 3 links"), each link's signature ("... has a link that does not verify" caused by
// the check's error) and its continuity with the one before ("... is not continuous"). The
// version is the file's own; whether the chain ends at the seed's key is not looked at.
Result<RelayChain> read_verified_chain(std::string_view text);

// Whether a verified chain belongs to the seed whose public key is `current_key`: no links, or
// a newest link that ends at that key with the file's version.
bool chain_ends_at(const RelayChain& chain, const ByteArray<32>& current_key);

// The refusal of a chain that does not end at the seed's key: "relay_identity.chain does not
// end at the current key; if a rotation was interrupted before it replaced the key, restore
// {prev_chain_path} over {chain_path} and start again".
Error unmatched_chain_error(std::string_view chain_path, std::string_view prev_chain_path);

// read_verified_chain, then chain_ends_at for the identity whose public key is `current_key`
// (unmatched_chain_error when it does not end there).
Result<RelayChain> read_relay_chain(std::string_view text, const ByteArray<32>& current_key,
                                    std::string_view chain_path, std::string_view prev_chain_path);

}  // namespace morvi::identity
