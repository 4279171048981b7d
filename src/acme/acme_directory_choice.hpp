#pragma once
// Which ACME directory the client talks to, and how start-up and the failure hints name it:
// Let's Encrypt's production or staging directory, or the test-only override of
// MORVI_TEST_ACME_DIRECTORY. Only production orders count against Let's Encrypt's
// production limits, so only production gets the advice about them.

#include <optional>
#include <string>

namespace morvi::acme {

struct AcmeDirectoryChoice {
  enum class Kind { LetsEncryptProduction, LetsEncryptStaging, TestOverride };
  Kind kind;
  std::string url;

  // "Let's Encrypt production directory", "Let's Encrypt STAGING directory", or "test ACME
  // directory {url} (MORVI_TEST_ACME_DIRECTORY)".
  std::string description() const;
  // Who issues: "Let's Encrypt", or "the ACME server" for the override.
  std::string issuer() const;
  bool lets_encrypt_production() const { return kind == Kind::LetsEncryptProduction; }
};

// The override, when given (not empty), wins over `staging`.
AcmeDirectoryChoice choose_acme_directory(bool staging, const std::optional<std::string>& test_directory);

}  // namespace morvi::acme
