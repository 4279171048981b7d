#pragma once
// The public web root certificates that the ACME client trusts, one PEM block each. Their
// definition is generated at build time from the roots Debian's ca-certificates package
// ships, never from what an administrator added (see cmake/public_roots.cmake): the binary
// carries them, so no host trust store is consulted, and a rebuild after the package
// changes refreshes them.

#include <span>
#include <string_view>

namespace morvi::acme {

std::span<const std::string_view> public_root_certificates();

}  // namespace morvi::acme
