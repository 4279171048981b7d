/*
 * Converts relay chains between JSON text, links with hex strings (RelayLinkInfo) and links with
 * raw bytes (RelayLink). Reading goes through parse_chain_json and then decode_chain_link for one
 * link at a time; writing goes through chain_links_to_info and then write_chain_json. Decoding a
 * link checks hex digits and lengths, and does not verify its signature.
 */
#include "tls/relay_chain_file.hpp"

#include <fmt/format.h>

#include "base/hex.hpp"
#include "base/json_writer.hpp"

namespace morvi::tls {

Result<ChainFile, json::JsonError> parse_chain_json(std::string_view text) { return json::parse<ChainFile>(text); }

namespace {

void write_version_field(json::Writer& writer, std::uint32_t version) {
  writer.key("version");
  writer.u32(version);
}

// Hex text to bytes, with the decoder's own description of the first fault.
Result<Bytes> decode_hex_text(std::string_view text) {
  // Characters are checked before the digit count, so "abz" reports 'z' at position 2 and not an
  // odd number of digits.
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool digit = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!digit) return fail(Error(fmt::format("Invalid character '{}' at position {}", c, i)));
  }
  if (text.size() % 2 != 0) return fail(Error("Odd number of digits"));
  // The result is used untested, which relies on from_hex accepting any even number of digits in
  // either letter case.
  return *from_hex(text);
}

// N counts bytes, so the text needs twice as many digits: decode_fixed<32> takes 64. The length is
// compared after decoding, so a bad digit is reported ahead of a wrong length.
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

// The order of the calls fixes the order of the keys in the output. The hex strings are written as
// given, without a check of their digits or length.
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
  // The signature is decoded first, so its error is the one returned when a key is bad as well.
  // The link is filled only after all three fields have passed.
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

}  // namespace morvi::tls
