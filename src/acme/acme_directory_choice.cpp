/*
 * Turns the staging flag and the optional test URL into one directory kind with its URL, and that
 * kind back into words for messages.
 */
#include "acme/acme_directory_choice.hpp"

#include "acme/acme_client.hpp"

namespace morvi::acme {

std::string AcmeDirectoryChoice::description() const {
  switch (kind) {
    case Kind::LetsEncryptProduction: return "Let's Encrypt production directory";
    case Kind::LetsEncryptStaging: return "Let's Encrypt STAGING directory";
    // Only this text needs the URL, so it is built after the switch; with no default label,
    // compilers can warn when a new kind is not handled.
    case Kind::TestOverride: break;
  }
  return "test ACME directory " + url + " (" + kTestAcmeDirectoryEnv + ")";
}

std::string AcmeDirectoryChoice::issuer() const {
  return kind == Kind::TestOverride ? "the ACME server" : "Let's Encrypt";
}

AcmeDirectoryChoice choose_acme_directory(bool staging, const std::optional<std::string>& test_directory) {
  using Kind = AcmeDirectoryChoice::Kind;
  if (test_directory && !test_directory->empty()) return {Kind::TestOverride, *test_directory};
  if (staging) return {Kind::LetsEncryptStaging, std::string(kLetsEncryptStagingDirectory)};
  return {Kind::LetsEncryptProduction, std::string(kLetsEncryptProductionDirectory)};
}

}  // namespace morvi::acme
