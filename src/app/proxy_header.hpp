#pragma once
// PROXY protocol version 2 header (the binary form a loopback front end puts before the
// client's first byte), parsed from bytes so that the accept task reads exactly the header
// and nothing of the TLS or HTTP bytes behind it:
//
//   std::size_t need;
//   while ((need = proxy_header_bytes_needed(buf).value()) > 0) read `need` more bytes;
//   auto header = parse_proxy_header(buf);
//
// Layout: 12-byte signature, version/command byte, family/transport byte, 16-bit big-endian
// length of the address block, then the block (source and destination addresses, source and
// destination ports, TLVs).

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "base/tcp_endpoint.hpp"

namespace morvi::app {

// The fixed part read first: signature, version/command, family, length.
inline constexpr std::size_t kProxyHeaderFixedSize = 16;
// Longest address block accepted (the largest standard block, two UNIX socket paths).
inline constexpr std::size_t kProxyHeaderMaxBlock = 216;

// Every way a PROXY header is refused; the socket reader adds the last three.
enum class ProxyHeaderError {
  NoSignature,
  V1Header,
  UnsupportedVersion,
  UnsupportedCommand,
  UnsupportedFamily,
  TooLong,
  AddressTooShort,
  Truncated,
  Timeout,
  ReadError,
};

// The fixed text of each error ("no PROXY protocol v2 signature", ...).
std::string_view proxy_header_error_text(ProxyHeaderError error);

struct ProxyHeader {
  // The client: the source address and port of a PROXY command over TCP/IPv4 or TCP/IPv6;
  // none for LOCAL or an unspecified family.
  std::optional<TcpEndpoint> client;
  // Bytes the header occupies (16 plus its block); what follows belongs to TLS or HTTP.
  std::size_t size = 0;
};

// How many more bytes the header needs, given the bytes received so far from its start
// (0 once it is complete). Before 16 bytes have arrived nothing is judged; from then on the
// fixed part is checked in order (signature, version, length, command, family with its
// minimum block length) and a refusal is returned as soon as it is known, so a too-long
// block is never read.
Result<std::size_t, ProxyHeaderError> proxy_header_bytes_needed(ByteView received);

// Parses the header at the start of `bytes`: the fixed-part refusals above, or Truncated
// when the bytes end inside the header. Bytes after the header are ignored.
Result<ProxyHeader, ProxyHeaderError> parse_proxy_header(ByteView bytes);

}  // namespace morvi::app

// Displaying an error writes its fixed text and nothing else.
template <>
struct fmt::formatter<morvi::app::ProxyHeaderError> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(morvi::app::ProxyHeaderError error, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(morvi::app::proxy_header_error_text(error), ctx);
  }
};
