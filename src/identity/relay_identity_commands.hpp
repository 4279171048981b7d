#pragma once
// The three operations behind --init-relay-identity, --print-relay-pin (and the check before
// a normal start) and --rotate-relay-identity. Each takes the seed path and returns the
// relay pin of the resulting key with its version; the identity itself is released (its
// seed zeroed) before returning. No operation changes a file before its checks have passed.
// Init and rotation hold the exclusive identity lock for their whole run and fail at once,
// changing nothing, while another identity command holds it (identity_task_lock.hpp); load
// reads under the shared lock.

#include <cstdint>
#include <filesystem>
#include <string>

#include "base/result.hpp"
#include "config/cli.hpp"

namespace morvi::identity {

struct PinAndVersion {
  std::string pin;  // "rk:1:" and 52 base32 characters
  std::uint32_t version = 0;
};

// `command` in the hints below: how the operator runs this relay's commands, "morvi-server"
// followed by "-c FILE" when the relay was started with one, so that a hint run as written
// reads the same configuration.

// "relay identity key missing at {}; run `{command} --init-relay-identity` ..." text.
std::string missing_relay_key_message(const std::filesystem::path& seed_path,
                                      std::string_view command = config::kProgramName);

// Creates the first identity: refuses an existing seed ("{} already exists; refusing to
// replace a relay identity (use --rotate-relay-identity)") and a chain without its key
// ("{} exists without its key; refusing to start a new identity over an old chain").
Result<PinAndVersion> init_relay_identity(const std::filesystem::path& seed_path);

// Reads an existing identity; never creates one. WARNs when "relay_identity.chain.prev" is
// there without "relay_identity.chain" (a lost chain reads as version 0).
Result<PinAndVersion> load_relay_identity(const std::filesystem::path& seed_path,
                                          std::string_view command = config::kProgramName);

// Replaces the key by a new one whose chain gains a link signed by the old key: the old chain
// goes to "relay_identity.chain.prev", the new chain and then the new seed are written
// atomically, and the old seed's bytes are zeroed on disk through a handle opened before.
// Once the new seed is in place it WARNs that a running relay serves the new identity only
// after a restart; a failure after that point (the directory sync, the old seed's erasure)
// says that the identity was rotated, with the new pin: "the relay identity was rotated to
// {pin} (version {n}), but ...; do not rotate it again", caused by the failure.
Result<PinAndVersion> rotate_relay_identity(const std::filesystem::path& seed_path,
                                            std::string_view command = config::kProgramName);

}  // namespace morvi::identity
