/*
 * Creates, loads and rotates the relay identity on disk, and returns the resulting pin and
 * version. Creating and rotating take the exclusive directory lock before they write identity
 * files; loading goes through read_relay_identity and changes nothing. Rotation signs the new key
 * with the old one, saves the old chain, writes the new chain, and then renames the new seed into
 * place. That rename is the turning point: errors before it are returned as they are, while later
 * ones are wrapped by rotated_but, so that nobody repeats a rotation that already happened.
 */
#include "identity/relay_identity_commands.hpp"

#include <sodium.h>
#include <sys/stat.h>

#include <cerrno>
#include <fmt/format.h>

#include "base/log.hpp"
#include "base/os_error.hpp"
#include "base/random.hpp"
#include "core/relay_pin.hpp"
#include "identity/identity_task_lock.hpp"
#include "identity/relay_chain_file.hpp"
#include "identity/relay_identity_files.hpp"

namespace morvi::identity {

namespace fs = std::filesystem;

namespace {

bool can_examine(const fs::path& path) {
  // stat follows symbolic links, and every failure counts as "not there", including a directory
  // that may not be searched. A false result is therefore no proof that the name is free.
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::string already_exists_message(const fs::path& seed_path) {
  return fmt::format("{} already exists; refusing to replace a relay identity (use --rotate-relay-identity)",
                     seed_path.string());
}

// The two refusals of a new identity: a seed already there, or a chain left without its seed.
Status refuse_existing_identity(const fs::path& seed_path) {
  if (can_examine(seed_path)) return fail(Error(already_exists_message(seed_path)));
  const fs::path chain_path = chain_path_for(seed_path);
  if (can_examine(chain_path)) {
    return fail(Error(fmt::format("{} exists without its key; refusing to start a new identity over an old chain",
                                  chain_path.string())));
  }
  return {};
}

PinAndVersion pin_of(const RelayIdentity& identity) {
  return {core::relay_pin_for_key(identity.public_key()), identity.version()};
}

// "relay_identity.chain.prev" without "relay_identity.chain": the chain was lost after a
// rotation, and the identity reads as version 0 without a word.
void warn_when_chain_lost(const fs::path& seed_path) {
  struct stat st {};
  const fs::path chain = chain_path_for(seed_path);
  const fs::path prev = prev_chain_path_for(seed_path);
  // lstat counts a dangling symbolic link as present, and only ENOENT means that the chain is
  // gone: a permission error must not be reported as a lost chain.
  if (::lstat(chain.c_str(), &st) == 0 || errno != ENOENT || ::lstat(prev.c_str(), &st) != 0) return;
  MORVI_LOG_WARN(log_target::kServer,
                 "{} exists without {}: the rotation chain is missing, so this relay reads as version 0 and clients "
                 "that pinned one of its earlier keys cannot follow it to this one; restore {} from a backup if you "
                 "have one",
                 prev.string(), chain.string(), chain.string());
}

// The new seed's name is in place: from here on the new key is the identity, whatever fails.
Error rotated_but(const PinAndVersion& rotated, std::string_view what, Error cause) {
  return Error(fmt::format("the relay identity was rotated to {} (version {}), but {}; do not rotate it again",
                           rotated.pin, rotated.version, what),
               std::move(cause));
}

}  // namespace

std::string missing_relay_key_message(const fs::path& seed_path, std::string_view command) {
  return fmt::format(
      "relay identity key missing at {}; run `{} --init-relay-identity` once to create it (a new key makes every "
      "client that pinned this relay refuse it)",
      seed_path.string(), command);
}

Result<PinAndVersion> init_relay_identity(const fs::path& seed_path) {
  MORVI_TRY(check_seed_path(seed_path));
  // Checked before the directories are created, so a refusal at this point leaves the file system
  // as it was.
  MORVI_TRY(refuse_existing_identity(seed_path));
  const fs::path parent = seed_path.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    // The lock is taken on the directory itself, so the directory has to exist first.
    fs::create_directories(parent, ec);
    if (ec) return fail(Error(os_error_text(ec)));
  }
  auto lock = IdentityTaskLock::exclusive(seed_path);
  if (!lock) return fail(std::move(lock).error());
  // Again under the lock: a run that held it may have created the identity meanwhile.
  MORVI_TRY(refuse_existing_identity(seed_path));
  RelaySeed seed = random_array<32>("OS randomness unavailable");
  auto written = write_relay_seed(seed_path, seed);
  // Cleared before the result is looked at, so success and failure both leave no seed in this
  // array.
  sodium_memzero(seed.data(), seed.size());
  if (!written) {
    // The name can still turn out to be taken, since can_examine also answers false for a path it
    // could not look at.
    if (written.error().errno_value == EEXIST) return fail(Error(already_exists_message(seed_path)));
    return fail(Error(fmt::format("cannot create {}", seed_path.string()), written.error().error));
  }
  // The pin comes from the files as stored and not from the seed in memory, so a key that cannot
  // be read back is never announced. The held lock is passed on because flock treats a second open
  // of the directory as another holder.
  auto identity = read_relay_identity(seed_path, *lock);
  if (!identity) return fail(std::move(identity).error());
  return pin_of(*identity);
}

Result<PinAndVersion> load_relay_identity(const fs::path& seed_path, std::string_view command) {
  MORVI_TRY(check_seed_path(seed_path));
  if (!can_examine(seed_path)) return fail(Error(missing_relay_key_message(seed_path, command)));
  auto identity = read_relay_identity(seed_path);
  if (!identity) return fail(std::move(identity).error());
  if (identity->version() == 0) warn_when_chain_lost(seed_path);
  return pin_of(*identity);
}

Result<PinAndVersion> rotate_relay_identity(const fs::path& seed_path, std::string_view command) {
  MORVI_TRY(check_seed_path(seed_path));
  // 1-2. Everything is read and verified before anything is written.
  if (!can_examine(seed_path)) return fail(Error(missing_relay_key_message(seed_path, command)));
  // Held to the last write: a second rotation would read the version this one replaces.
  auto lock = IdentityTaskLock::exclusive(seed_path);
  if (!lock) return fail(std::move(lock).error());
  // Read under the lock, so the version and links that the new link builds on cannot be changed by
  // another rotation before the writes below.
  auto current = read_relay_identity(seed_path, *lock);
  if (!current) return fail(std::move(current).error());
  if (current->version() == 0) warn_when_chain_lost(seed_path);

  // 3-5.
  RelaySeed new_seed = random_array<32>("OS randomness unavailable");
  // next_key wipes its own copy of the seed, but new_seed is a plain array, so each return before
  // the seed is stored has to clear it by hand.
  RelayIdentity next_key(new_seed, {}, 0);
  // Adding one to 4294967295 would wrap to 0, the version that stands for an identity without
  // links.
  if (current->version() == UINT32_MAX) {
    sodium_memzero(new_seed.data(), new_seed.size());
    return fail(Error("relay identity version overflow"));
  }
  const std::uint32_t new_version = current->version() + 1;
  RelayLink link;
  link.prev_key = current->public_key();
  link.new_key = next_key.public_key();
  link.version = new_version;
  // The old key signs the new key and its version, which lets a client that pinned the old key
  // follow the link to the new one.
  link.signature = current->sign(core::rotation_link_message(link.new_key, new_version));

  // 6.
  std::vector<RelayLink> new_links = current->links();
  // Added first, then trimmed from the front: links 1, 2, 3 plus the new 4 become 2, 3, 4. A
  // client whose pinned key appears only in a dropped link can no longer follow the chain.
  new_links.push_back(link);
  while (new_links.size() > kMaxRelayChainLinks) new_links.erase(new_links.begin());
  const ChainFile new_chain{new_version, chain_links_to_info(new_links)};
  // Rebuilt from the links just read, not copied from the file, so a first rotation also leaves a
  // previous chain, with version 0 and no links.
  const ChainFile old_chain{current->version(), chain_links_to_info(current->links())};

  // 7.
  Status written = write_file_atomic(prev_chain_path_for(seed_path), as_bytes(write_chain_json(old_chain)), 0644);
  if (!written) {
    sodium_memzero(new_seed.data(), new_seed.size());
    return fail(std::move(written).error());
  }
  // 8. The old seed's inode stays reachable through this handle after the rename below.
  auto old_seed_file = open_nofollow(seed_path, true);
  if (!old_seed_file) {
    sodium_memzero(new_seed.data(), new_seed.size());
    return fail(std::move(old_seed_file).error());
  }
  // 9-10. From the seed's rename on, the new key is the identity, whatever fails after it.
  written = write_file_atomic(chain_path_for(seed_path), as_bytes(write_chain_json(new_chain)), 0644);
  // From this write until the seed's rename, the stored chain ends at a key that the seed file
  // does not hold, a state chain_ends_at rejects. The previous chain saved above is what brings
  // the old identity back.
  if (!written) {
    sodium_memzero(new_seed.data(), new_seed.size());
    return fail(std::move(written).error());
  }
  // The seed is written in full under a temporary name beside the old one, so the rename can
  // replace it in one step. Mode 0600 keeps it to its owner, unlike the chain files, which hold
  // only public data.
  auto temp = create_temp_sibling(seed_path, new_seed, 0600);
  sodium_memzero(new_seed.data(), new_seed.size());
  if (!temp) return fail(std::move(temp).error());
  MORVI_TRY(move_temp_over(*temp, seed_path));
  // Taken from next_key, because new_seed has been zeroed by now.
  const PinAndVersion rotated{core::relay_pin_for_key(next_key.public_key()), new_version};
  MORVI_LOG_WARN(log_target::kServer,
                 "the relay identity is now {} (version {}); a relay that is already running keeps serving the "
                 "previous identity until it is restarted, and until then --print-invite gives a pin that it does "
                 "not serve",
                 rotated.pin, rotated.version);
  // 11. Both run whatever the other gives: the old seed's bytes must go in any case.
  Status synced = sync_parent_dir(seed_path);
  // Erased after the sync: were the old seed emptied first, a crash could bring its name back with
  // the contents gone.
  Status erased = erase_file_contents(std::move(old_seed_file).value());
  if (!synced) {
    return fail(rotated_but(rotated, "the directory could not be synced, so the change may not survive a crash",
                            std::move(synced).error()));
  }
  if (!erased) {
    return fail(rotated_but(rotated, "the old seed could not be erased",
                            Error("cannot erase the old relay identity seed", std::move(erased).error())));
  }
  return rotated;
}

}  // namespace morvi::identity
