#pragma once
// What every connection task needs to answer a request with the decoy. Built once at
// start-up; each accept task takes its own copy, which shares the rendered site.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "base/error.hpp"
#include "decoy/decoy_site.hpp"

namespace morvi::decoy {

struct DecoySettings {
  std::string server_header;   // trimmed, non-empty printable ASCII (checked at start-up)
  std::string websocket_path;  // the secret upgrade path
  std::optional<std::filesystem::path> root;  // canonical absolute directory, when configured
  std::chrono::seconds write_timeout{30};
  std::shared_ptr<const DecoySite> site;  // rendered in every configuration
  bool enabled = true;

  // A copy for one accept task: the texts are copied, the site is shared.
  DecoySettings clone() const { return *this; }
};

// "[server.decoy] root {} unusable: {}": the configured root text and the operating-system
// error met while resolving it to its canonical form.
Error root_unusable_error(std::string_view configured_root, std::error_code error);

}  // namespace morvi::decoy
