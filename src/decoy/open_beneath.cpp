#include "decoy/open_beneath.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace morvi::decoy {
namespace {

// openat2 asks for a retry (EAGAIN) when a rename elsewhere raced with its check of a ".."
// step (a link may hold one).
constexpr int kBeneathAttempts = 4;

std::error_code os_error(int code) { return std::error_code(code, std::generic_category()); }

// -1 with errno set, like open.
int openat2_beneath(int root_fd, const std::string& relative, int flags) {
  struct open_how how {};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  return static_cast<int>(::syscall(SYS_openat2, root_fd, relative.c_str(), &how, sizeof how));
}

int openat_retrying(int dir_fd, const char* name, int flags) {
  int fd;
  do {
    fd = ::openat(dir_fd, name, flags);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Puts the components of `path` in front of `pending`, in order.
void push_front_components(std::deque<std::string>& pending, std::string_view path) {
  std::vector<std::string> parts;
  std::size_t at = 0;
  while (at <= path.size()) {
    const std::size_t slash = std::min(path.find('/', at), path.size());
    if (slash > at) parts.emplace_back(path.substr(at, slash - at));
    at = slash + 1;
  }
  pending.insert(pending.begin(), parts.begin(), parts.end());
}

// The target of the link open as `link_fd` (O_PATH | O_NOFOLLOW): read from the link itself,
// so it cannot be swapped between the open and the read.
Result<std::string, std::error_code> link_target(int link_fd) {
  std::string target(4096, '\0');
  const ssize_t n = ::readlinkat(link_fd, "", target.data(), target.size());
  if (n < 0) return fail(os_error(errno));
  if (static_cast<std::size_t>(n) == target.size()) return fail(os_error(ENAMETOOLONG));
  target.resize(static_cast<std::size_t>(n));
  return target;
}

// The part of an absolute `target` below `root_path`, or none when it lies elsewhere.
std::optional<std::string_view> inside_root(std::string_view target, std::string_view root_path) {
  if (root_path == "/") return target;
  if (target == root_path) return std::string_view();
  if (target.size() > root_path.size() && target.starts_with(root_path) && target[root_path.size()] == '/') {
    return target.substr(root_path.size());
  }
  return std::nullopt;
}

}  // namespace

Result<UniqueFd, std::error_code> open_root_directory(const std::filesystem::path& root) {
  const int fd = openat_retrying(AT_FDCWD, root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(os_error(errno));
  return UniqueFd(fd);
}

Result<UniqueFd, std::error_code> open_beneath(int root_fd, std::string_view root_path, std::string_view relative,
                                               int flags) {
  const std::string path(relative);
  for (int attempt = 0; attempt < kBeneathAttempts; ++attempt) {
    const int fd = openat2_beneath(root_fd, path, flags);
    if (fd >= 0) return UniqueFd(fd);
    const int error = errno;
    // EXDEV also stands for an absolute link, which may lead right back into the root.
    if (error == EXDEV || error == ENOSYS || error == EPERM) {
      return open_beneath_by_steps(root_fd, root_path, relative, flags);
    }
    if (error != EAGAIN && error != EINTR) return fail(os_error(error));
  }
  return fail(os_error(EAGAIN));
}

Result<UniqueFd, std::error_code> open_beneath_by_steps(int root_fd, std::string_view root_path,
                                                        std::string_view relative, int flags) {
  std::vector<UniqueFd> walked;  // the directories below the root, innermost last
  const auto here = [&] { return walked.empty() ? root_fd : walked.back().get(); };
  std::deque<std::string> pending;
  push_front_components(pending, relative);
  int links = 0;
  while (!pending.empty()) {
    const std::string name = std::move(pending.front());
    pending.pop_front();
    if (name == ".") continue;
    if (name == "..") {
      if (walked.empty()) return fail(os_error(EXDEV));
      walked.pop_back();
      continue;
    }
    const int fd = openat_retrying(here(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return fail(os_error(errno));
    UniqueFd step(fd);
    struct stat status {};
    if (::fstat(step.get(), &status) != 0) return fail(os_error(errno));
    if (S_ISLNK(status.st_mode)) {
      if (++links > kMaxLinksFollowed) return fail(os_error(ELOOP));
      auto target = link_target(step.get());
      if (!target) return fail(target.error());
      if (target->starts_with('/')) {
        const auto below = inside_root(*target, root_path);
        if (!below) return fail(os_error(EXDEV));
        walked.clear();
        push_front_components(pending, *below);
      } else {
        push_front_components(pending, *target);
      }
      continue;
    }
    if (pending.empty()) {
      if ((flags & O_PATH) != 0) return step;
      // Opened again by name for reading; a link swapped in meanwhile is refused, not followed.
      const int opened = openat_retrying(here(), name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
      if (opened < 0) return fail(os_error(errno));
      return UniqueFd(opened);
    }
    if (!S_ISDIR(status.st_mode)) return fail(os_error(ENOTDIR));
    walked.push_back(std::move(step));
  }
  // The path ended on a directory reached by "..", "." or a link to one.
  const int opened = openat_retrying(here(), ".", flags | O_CLOEXEC);
  if (opened < 0) return fail(os_error(errno));
  return UniqueFd(opened);
}

}  // namespace morvi::decoy
