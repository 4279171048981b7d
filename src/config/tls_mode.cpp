/*
 * Turns the TLS part of a ServerConfig into one TlsMode, or into the first error found.
 * validate_tls_settings settles the plaintext case first, then the static pair, and falls back to
 * ACME only when no pair is set; validate_acme_config then checks domains, cache directory and
 * contacts. The domain and contact checks can also be called on their own, and nothing here keeps
 * state between calls.
 */
#include "config/tls_mode.hpp"

#include <fmt/format.h>

#include "base/socket_address.hpp"
#include "config/loopback.hpp"
#include "config/quoted_text.hpp"
#include "config/unicode_space.hpp"

namespace morvi::config {
namespace {

constexpr std::size_t kMaxDomainLength = 253;
constexpr std::size_t kMaxLabelLength = 63;
constexpr std::string_view kMailto = "mailto:";

constexpr std::string_view kNoTlsConfigured =
    "no TLS configured. Add [server.acme] (automatic Let's Encrypt certificates) or [server.tls] "
    "(static certificate) to the config file. To run without TLS for local development, pass "
    "--no-tls explicitly.";

bool is_label_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

// Walks the name label by label. A leading, trailing or doubled dot gives an empty label and
// fails, so "relay.example.com." is refused. For the last label `dot` is npos, which substr takes
// as "up to the end".
bool labels_are_lowercase_dns(std::string_view domain) {
  std::size_t start = 0;
  while (true) {
    const auto dot = domain.find('.', start);
    const auto label = domain.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (label.empty() || label.size() > kMaxLabelLength) return false;
    if (label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      if (!is_label_byte(c)) return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// The reason a domain cannot be ordered with TLS-ALPN-01, or empty when it can.
std::string_view domain_problem(std::string_view domain) {
  // The order of the checks picks the message: "*.example.com" and "::1" would fail a later check
  // too, but with a less specific reason.
  if (domain.find('*') != std::string_view::npos) {
    return "wildcards cannot be issued with TLS-ALPN-01";
  }
  if (parses_as_ipv4(domain) || parses_as_ipv6(domain)) {
    return "IP addresses are not supported; use a DNS name";
  }
  if (domain.size() > kMaxDomainLength || domain.find('.') == std::string_view::npos) {
    return "expected a fully qualified host name such as relay.example.com";
  }
  if (!labels_are_lowercase_dns(domain)) {
    return "use lowercase letters, digits and hyphens only (no scheme, port or path)";
  }
  // "relay.123", and a dotted quad out of range such as "10.0.0.256": no DNS name ends in a
  // label of digits only, and no client would take it for one.
  const std::string_view last_label = domain.substr(domain.rfind('.') + 1);
  // The checks above ensure that a dot exists and that the last label is not empty; an empty label
  // would also give npos here.
  if (last_label.find_first_not_of("0123456789") == std::string_view::npos) {
    return "the last label is all digits, as in an IP address; use a DNS name";
  }
  return {};
}

}  // namespace

Result<TlsMode> validate_tls_settings(const ServerConfig& config) {
  if (config.tls_handshake_timeout_secs < 1 ||
      config.tls_handshake_timeout_secs > kMaxTlsHandshakeTimeoutSecs) {
    return fail(Error(fmt::format("tls_handshake_timeout_secs must be between 1 and {}",
                                  kMaxTlsHandshakeTimeoutSecs)));
  }
  // With no_tls set, the function returns before tls or acme is read, so a half-filled
  // [server.tls] does not matter in this mode. The bind address must be loopback unless
  // insecure_public_plaintext is set.
  if (config.no_tls) {
    if (is_loopback_addr(config.bind_addr) || config.insecure_public_plaintext) {
      return TlsMode{TlsMode::NoTls{}};
    }
    return fail(Error(fmt::format(
        "--no-tls with non-loopback bind address {}: refusing to serve plaintext (including "
        "circuit tokens) on the network. --no-tls is for local development only: bind "
        "127.0.0.1 / ::1, configure TLS, or, if you really mean it, add "
        "--insecure-public-plaintext.",
        config.bind_addr.to_string())));
  }

  const bool acme = config.acme.enabled;
  // A [server.tls] table with neither path is valid and falls through to ACME: session_tickets =
  // false plus an enabled [server.acme] yields Acme. Without ACME the same table ends in
  // kNoTlsConfigured.
  if (config.tls) {
    const bool has_cert = config.tls->cert_path.has_value();
    const bool has_key = config.tls->key_path.has_value();
    if (has_cert != has_key) {
      return fail(Error(
          "[server.tls] cert_path and key_path go together: set both for a static certificate, "
          "or neither when [server.acme] provides the certificate"));
    }
    if (has_cert) {
      if (acme) {
        return fail(Error(
            "both [server.tls] (static certificate) and [server.acme] (automatic certificates) "
            "are configured. Keep exactly one; the server will not guess which certificate to "
            "serve."));
      }
      return TlsMode{TlsMode::Static{*config.tls->cert_path, *config.tls->key_path}};
    }
  }
  if (!acme) return fail(Error(std::string(kNoTlsConfigured)));
  MORVI_TRY(validate_acme_config(config.acme));
  return TlsMode{TlsMode::Acme{config.acme}};
}

Status validate_acme_config(const AcmeConfig& acme) {
  if (acme.domains.empty()) {
    return fail(Error("[server.acme] is enabled but `domains` is empty; list at least one host name"));
  }
  for (const auto& domain : acme.domains) MORVI_TRY(check_acme_domain(domain));
  if (acme.cache_dir.empty() || acme.cache_dir.front() != '/') {
    return fail(Error(fmt::format(
        "[server.acme] cache_dir {} must be an absolute path (a relative path depends on the "
        "working directory and can silently lose the account key)",
        quoted_text(acme.cache_dir))));
  }
  // The normalized list is built only to find a bad entry and is then dropped. The Acme mode still
  // carries the contacts as written, so code that needs the "mailto:" form must call
  // normalize_acme_contacts itself.
  auto contacts = normalize_acme_contacts(acme.contacts);
  if (!contacts) return fail(std::move(contacts).error());
  return {};
}

Status check_acme_domain(std::string_view domain) {
  const auto problem = domain_problem(domain);
  if (problem.empty()) return {};
  return fail(Error(fmt::format("[server.acme] domain {} is invalid: {}", quoted_text(domain), problem)));
}

Result<std::string> normalize_acme_contact(std::string_view entry) {
  const std::string_view trimmed = trim_unicode_space(entry);
  std::string_view address = trimmed;
  if (address.substr(0, kMailto.size()) == kMailto) address.remove_prefix(kMailto.size());
  if (address.empty() || address.find(':') != std::string_view::npos ||
      address.find('@') == std::string_view::npos || contains_unicode_space(address)) {
    return fail(Error(fmt::format("[server.acme] contact {} is not an email address", quoted_text(trimmed))));
  }
  return std::string(kMailto) + std::string(address);
}

Result<std::vector<std::string>> normalize_acme_contacts(const std::vector<std::string>& contacts) {
  std::vector<std::string> out;
  out.reserve(contacts.size());
  for (const auto& entry : contacts) {
    auto contact = normalize_acme_contact(entry);
    if (!contact) return fail(std::move(contact).error());
    out.push_back(std::move(contact).value());
  }
  return out;
}

}  // namespace morvi::config
