#include "identity/identity_task_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <fmt/format.h>
#include <thread>

#include "base/log.hpp"
#include "base/os_error.hpp"

namespace morvi::identity {

namespace fs = std::filesystem;

namespace {

// A rotation takes a few file syncs; a reader looks again this often while one runs.
constexpr std::chrono::milliseconds kReadRetryPause{10};

UniqueFd open_directory(const fs::path& directory) {
  return UniqueFd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// flock with LOCK_NB; true when taken, false with errno set otherwise.
bool try_flock(int fd, int operation) {
  while (::flock(fd, operation | LOCK_NB) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

}  // namespace

fs::path identity_directory_of(const fs::path& seed_path) {
  fs::path parent = seed_path.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

Result<IdentityTaskLock> IdentityTaskLock::exclusive(const fs::path& seed_path) {
  const fs::path directory = identity_directory_of(seed_path);
  UniqueFd fd = open_directory(directory);
  if (fd.valid() && try_flock(fd.get(), LOCK_EX)) return IdentityTaskLock(std::move(fd));
  const int saved = errno;
  if (saved == EWOULDBLOCK) {
    return fail(Error(fmt::format(
        "another relay identity command is running in {}; nothing was changed: try again once it has finished",
        directory.string())));
  }
  return fail(Error(fmt::format("cannot lock the relay identity directory {}", directory.string()), os_error(saved)));
}

IdentityTaskLock IdentityTaskLock::shared(const fs::path& seed_path) {
  IdentityTaskLock lock = shared_within(seed_path, kIdentityReadWait);
  if (lock.busy()) {
    MORVI_LOG_WARN(log_target::kServer,
                   "another relay identity command has held {} for {} s; reading the relay identity without "
                   "waiting for it",
                   identity_directory_of(seed_path).string(), kIdentityReadWait.count());
  }
  return lock;
}

IdentityTaskLock IdentityTaskLock::shared_within(const fs::path& seed_path, std::chrono::milliseconds wait) {
  UniqueFd fd = open_directory(identity_directory_of(seed_path));
  if (!fd.valid()) return IdentityTaskLock(UniqueFd());
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (!try_flock(fd.get(), LOCK_SH)) {
    if (errno != EWOULDBLOCK) return IdentityTaskLock(UniqueFd());
    if (std::chrono::steady_clock::now() >= deadline) return IdentityTaskLock(UniqueFd(), true);
    std::this_thread::sleep_for(kReadRetryPause);
  }
  return IdentityTaskLock(std::move(fd));
}

}  // namespace morvi::identity
