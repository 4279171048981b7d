// A configuration file's bytes through what start-up does with them: the checks after
// reading (UTF-8, TOML, [server] merged over the top level, every key read), the TLS mode,
// the range and cross-key checks, the warnings, the ACME settings in ACME mode and the
// derived pending-ask limits. Properties: every refusal names something; a configuration
// that passed the checks yields limits that did not overflow, and a message size whose
// doubled WebSocket buffer bound fits in 64 bits.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "config/load_config.hpp"
#include "config/pending_limits.hpp"
#include "config/tls_mode.hpp"
#include "fuzz/fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace morvi::config;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  auto loaded = config_from_file_bytes("/etc/morvi/server.toml", bytes);
  if (!loaded) {
    FUZZ_CHECK(!loaded.error().message().empty() && loaded.error().cause() != nullptr);
    return 0;
  }
  const ServerConfig& config = *loaded;
  auto mode = validate_tls_settings(config);
  if (!mode) {
    FUZZ_CHECK(!mode.error().message().empty());
    return 0;
  }
  if (auto valid = config.validate(); !valid) {
    FUZZ_CHECK(!valid.error().message().empty());
    return 0;
  }
  (void)config_warnings(config);
  if (const auto* acme = std::get_if<TlsMode::Acme>(&mode->value)) {
    if (auto checked = validate_acme_config(acme->config); !checked) {
      FUZZ_CHECK(!checked.error().message().empty());
    } else if (auto contacts = normalize_acme_contacts(acme->config.contacts)) {
      FUZZ_CHECK(contacts->size() == acme->config.contacts.size());
      for (const std::string& contact : *contacts) FUZZ_CHECK(contact.starts_with("mailto:"));
    }
  }

  const PendingLimits limits = derive_pending_limits(config);
  FUZZ_CHECK(limits.total == config.max_pending_circuit_targets);
  FUZZ_CHECK(limits.unreserved >= 1 && limits.unreserved <= limits.total);
  FUZZ_CHECK(limits.blind_per_source >= 1 && limits.blind_per_source <= limits.total);
  FUZZ_CHECK(config.max_message_bytes <= (UINT64_MAX - 131072) / 2);
  return 0;
}
