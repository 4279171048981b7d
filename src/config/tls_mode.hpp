#pragma once
// How the client port gets its certificate: a static PEM pair, ACME, or no TLS at all
// (local development). Decided once from ServerConfig; every ambiguous or incomplete
// combination is refused with a message that says what to change.

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "config/server_config.hpp"

namespace morvi::config {

struct TlsMode {
  struct Static {
    std::string cert_path;
    std::string key_path;
    bool operator==(const Static&) const = default;
  };
  struct Acme {
    AcmeConfig config;  // a copy, contacts as written
    bool operator==(const Acme&) const = default;
  };
  struct NoTls {
    bool operator==(const NoTls&) const = default;
  };

  std::variant<Static, Acme, NoTls> value;

  bool operator==(const TlsMode&) const = default;
};

inline constexpr std::uint64_t kMaxTlsHandshakeTimeoutSecs = 120;

// Reads tls_handshake_timeout_secs, no_tls, insecure_public_plaintext, bind_addr, tls and
// acme; the error is the first failed check's message (no causes). Opens no file.
Result<TlsMode> validate_tls_settings(const ServerConfig& config);

// Domains, then cache_dir, then contacts; does not look at `enabled`.
Status validate_acme_config(const AcmeConfig& acme);

// One [server.acme] domains entry, used as written: "[server.acme] domain {quoted} is invalid:
// {reason}" for a wildcard, an IP address, a name that is not fully qualified, anything but
// lower-case letters, digits and hyphens in 1 to 63-byte labels, or a last label of digits
// only. The host of an invite taken from the entry passes the same rule.
Status check_acme_domain(std::string_view domain);

// "mailto:" + address for one entry (trimmed, one lower-case "mailto:" prefix removed).
Result<std::string> normalize_acme_contact(std::string_view entry);
// Each entry in order; the first failure is returned.
Result<std::vector<std::string>> normalize_acme_contacts(const std::vector<std::string>& contacts);

}  // namespace morvi::config
