#pragma once
// The ACME client's trust anchors: the public web roots built into the binary
// (public_roots.hpp) and, for the end-to-end tests against a local ACME server, the
// certificates of one extra PEM file. The host's trust store and the SSL_CERT_FILE and
// SSL_CERT_DIR variables play no part, so the client trusts the same roots on every host.

#include <optional>
#include <string>

#include "base/openssl_ptr.hpp"
#include "base/result.hpp"

namespace morvi::acme {

// A new store with every built-in root and, when given, the certificates of
// `extra_ca_file`. The built-in roots are read once per process and shared by every store.
// Fails with "ACME HTTPS client: built-in root certificate {index} cannot be read" or
// "ACME HTTPS client: cannot load {extra_ca_file}", each over OpenSSL's reason.
Result<X509StorePtr> make_acme_trust_store(const std::optional<std::string>& extra_ca_file);

}  // namespace morvi::acme
