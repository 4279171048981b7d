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

namespace morvi::identity {

struct PinAndVersion {
  std::string pin;  // "rk:1:" and 52 base32 characters
  std::uint32_t version = 0;
};

// "relay identity key missing at {}; run `morvi-server --init-relay-identity` ..." text.
std::string missing_relay_key_message(const std::filesystem::path& seed_path);

// Creates the first identity: refuses an existing seed ("{} already exists; refusing to
// replace a relay identity (use --rotate-relay-identity)") and a chain without its key
// ("{} exists without its key; refusing to start a new identity over an old chain").
Result<PinAndVersion> init_relay_identity(const std::filesystem::path& seed_path);

// Reads an existing identity; never creates one.
Result<PinAndVersion> load_relay_identity(const std::filesystem::path& seed_path);

// Replaces the key by a new one whose chain gains a link signed by the old key: the old chain
// goes to "relay_identity.chain.prev", the new chain and then the new seed are written
// atomically, and the old seed's bytes are zeroed on disk through a handle opened before.
Result<PinAndVersion> rotate_relay_identity(const std::filesystem::path& seed_path);

}  // namespace morvi::identity
