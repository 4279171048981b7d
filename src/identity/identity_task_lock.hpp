#pragma once
// One relay identity task at a time. Creating and rotating an identity hold an exclusive flock
// on the seed's directory from their first check to their last write, so two of them never
// interleave (two rotations signing the same version, a chain that ends in one run's link
// beside another run's seed). Readers hold it shared while they read: no rotation starts under
// them, and they wait for one in progress instead of reading its half-written files. flock
// needs no file of its own, and a lock ends with the process that holds it.

#include <chrono>
#include <filesystem>

#include "base/result.hpp"
#include "base/unique_fd.hpp"

namespace morvi::identity {

// How long a reader waits for a running identity command before it reads without the lock.
inline constexpr std::chrono::seconds kIdentityReadWait{3};

class IdentityTaskLock {
 public:
  // Exclusive, without waiting. Fails, having changed nothing, with "another relay identity
  // command is running in {dir}; nothing was changed: try again once it has finished", or with
  // "cannot lock the relay identity directory {dir}" caused by the system error.
  static Result<IdentityTaskLock> exclusive(const std::filesystem::path& seed_path);

  // Shared. Waits up to kIdentityReadWait for a command in progress; after that it logs a
  // WARN and holds nothing (busy()), so a command that was stopped (or hangs) never keeps the
  // relay from starting. Holds nothing either when the directory cannot be opened (a missing
  // one has nothing to protect).
  static IdentityTaskLock shared(const std::filesystem::path& seed_path);

  // The same wait, `wait` long and without the WARN: a reader's second look.
  static IdentityTaskLock shared_within(const std::filesystem::path& seed_path, std::chrono::milliseconds wait);

  bool held() const { return fd_.valid(); }
  // An identity command held the lock for the whole wait: whatever was read without it may be
  // that command's half-written state.
  bool busy() const { return busy_; }

 private:
  explicit IdentityTaskLock(UniqueFd fd, bool busy = false) : fd_(std::move(fd)), busy_(busy) {}

  UniqueFd fd_;  // the directory; closing it releases the lock
  bool busy_ = false;
};

// The directory whose lock guards `seed_path` ("." when the path has none).
std::filesystem::path identity_directory_of(const std::filesystem::path& seed_path);

}  // namespace morvi::identity
