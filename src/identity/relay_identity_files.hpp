#pragma once
// The relay identity on disk and the careful file operations behind it.
//
// Seed file: exactly 32 raw bytes, a regular file owned by the effective user with no group
// or other permission bit. Chain files ("relay_identity.chain", ".prev") sit in the same
// directory, whatever the seed file is called. Nothing here follows a symbolic link in the
// last path component; temporary siblings are named "<target>.<pid>.<16 hex>.tmp" and are
// written, synced and then renamed (or, for a new seed, hard-linked so an existing seed is
// never replaced); the directory is synced afterwards.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "base/unique_fd.hpp"
#include "identity/identity_task_lock.hpp"
#include "identity/relay_identity.hpp"

namespace morvi::identity {

using FileHandle = UniqueFd;

// Temporary siblings older than this are leftovers of an interrupted write.
inline constexpr std::chrono::seconds kLeftoverMaxAge{599};
// Zero-filling writes this much at a time.
inline constexpr std::size_t kEraseChunkBytes = 64;

// An I/O failure with the errno behind it (0 when there is none), so callers can tell
// "already exists" (EEXIST) from the rest.
struct IoFailure {
  Error error;
  int errno_value = 0;
};

// "relay_identity.chain" / ".chain.prev" next to the seed path.
std::filesystem::path chain_path_for(const std::filesystem::path& seed_path);
std::filesystem::path prev_chain_path_for(const std::filesystem::path& seed_path);

// A seed path with a NUL would be cut short by every system call and name another file:
// "relay_identity_path cannot be used" caused by "path contains NUL"; one whose file name is
// "relay_identity.chain" or "relay_identity.chain.prev" would be the chain's own file: the
// same, caused by "{path}: {name} is the name of the rotation chain kept next to the seed; ...".
// Success otherwise.
Status check_seed_path(const std::filesystem::path& seed_path);

// Reads and checks the identity; creates a missing seed (and its directories) first. Errors
// carry the texts operators see ("{} must be mode 0600 (it is 644)", "invalid
// relay_identity.chain", ...). Reads under the shared identity lock (identity_task_lock.hpp).
// A read made without it, after the wait, that finds the seed and the chain of two versions
// waits for the lock once more and reads again; when the command still holds it, it fails with
// "another relay identity command is running in {dir} and has not finished writing the
// identity; try again once it has finished" instead of advising to restore the chain.
Result<RelayIdentity> read_relay_identity(const std::filesystem::path& seed_path);

// The same for an identity command that holds the exclusive lock already.
Result<RelayIdentity> read_relay_identity(const std::filesystem::path& seed_path, const IdentityTaskLock& exclusive);

// Removes leftovers of the seed's temporary siblings older than 599 s, zeroing first each one
// that is the only name of its file (a leftover may be a second link of the seed itself).
// Every failure is ignored.
void sweep_seed_leftovers(const std::filesystem::path& seed_path);

// Writes a new seed file (mode 0600) without ever replacing one: EEXIST when the path exists.
Result<void, IoFailure> write_relay_seed(const std::filesystem::path& seed_path, const RelaySeed& seed);

// A new temporary sibling of `target` holding `bytes`, synced. "path has no file name",
// "cannot create {tmp}", "cannot write {tmp}" (the temporary removed).
Result<std::filesystem::path> create_temp_sibling(const std::filesystem::path& target, ByteView bytes, mode_t mode);

// Syncs the directory holding `path` ("." when it has none): "cannot sync directory {}".
Status sync_parent_dir(const std::filesystem::path& path);

// Renames a temporary sibling over `target`; when that fails, removes it: "cannot replace {}".
Status move_temp_over(const std::filesystem::path& temp, const std::filesystem::path& target);

// Replaces `target` atomically: temporary sibling, rename ("cannot replace {}"), directory sync.
Status write_file_atomic(const std::filesystem::path& target, ByteView bytes, mode_t mode);

// Opens without following a symbolic link in the last component, and without waiting when the
// path is a FIFO (the caller checks the kind of file): "cannot open {} (symlinks are refused)"
// for a symbolic link, "cannot open {}" for any other failure, caused by the system error.
Result<FileHandle> open_nofollow(const std::filesystem::path& path, bool writable);

// Overwrites the file's current length with zeros (64 bytes at a time), syncs it and closes
// it in every case.
Status erase_file_contents(FileHandle file);

}  // namespace morvi::identity
