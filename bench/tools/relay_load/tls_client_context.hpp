#pragma once
// The TLS 1.3 client context every connection of a run shares.

#include <string>

struct ssl_ctx_st;

namespace relay_load {

// Offers `groups` (OpenSSL's colon-separated names; empty: X25519MLKEM768, X25519, P-256, the
// order of a client of the relay). Without `ca_file` the certificate is not checked; with it
// the chain must verify against those certificates (no name check: the host is loopback).
// Prints the problem and exits with status 2 when OpenSSL refuses the settings.
ssl_ctx_st* make_tls_client_context(const std::string& groups, const std::string& ca_file);

}  // namespace relay_load
