#include "app/legacy_queue_wipe.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fmt/format.h>

#include "app/error_report.hpp"
#include "base/log.hpp"
#include "base/os_error.hpp"
#include "base/unique_fd.hpp"

namespace morvi::app {

namespace fs = std::filesystem;

namespace {

Error left_in_place(std::string_view reason) { return Error(fmt::format("{}; left in place", reason)); }

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

bool looks_like_legacy_queue(std::string_view head) {
  std::size_t i = 0;
  while (i < head.size() && is_json_space(head[i])) ++i;
  if (i >= head.size() || head[i] != '{') return false;
  ++i;
  while (i < head.size() && is_json_space(head[i])) ++i;
  return head.substr(i, 8) == "\"queues\"";
}

Error file_changed_while_wiped() { return left_in_place("the file changed while being wiped"); }

Result<bool> wipe_legacy_file(const fs::path& path) {
  // 1-2.
  struct stat first {};
  if (::lstat(path.c_str(), &first) != 0) {
    if (errno == ENOENT) return false;
    return fail(os_error(errno));
  }
  if (!S_ISREG(first.st_mode)) return fail(left_in_place("not a regular file (symlinks are never followed)"));
  // 3-4.
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return fail(os_error(errno));
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0) return fail(os_error(errno));
  if (!S_ISREG(opened.st_mode) || !same_file(first, opened)) {
    return fail(left_in_place("the file changed while being checked"));
  }
  // 5.
  std::string head(kLegacySniffBytes, '\0');
  std::size_t have = 0;
  while (have < head.size()) {
    const ssize_t n = ::read(fd.get(), head.data() + have, head.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error(errno));
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  head.resize(have);
  if (!looks_like_legacy_queue(head)) return fail(left_in_place("not a legacy offline-queue file"));
  // 6. Zero the size seen at open, piece by piece, then flush to stable storage.
  static const char zeros[kLegacyZeroChunkBytes] = {};
  off_t offset = 0;
  while (offset < opened.st_size) {
    const std::size_t chunk = static_cast<std::size_t>(std::min<off_t>(opened.st_size - offset, sizeof zeros));
    const ssize_t n = ::pwrite(fd.get(), zeros, chunk, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error(errno));
    }
    offset += n;
  }
  if (::fsync(fd.get()) != 0) return fail(os_error(errno));
  fd.reset();
  // 7-8.
  struct stat after {};
  if (::lstat(path.c_str(), &after) != 0 || !same_file(first, after)) return fail(file_changed_while_wiped());
  if (::unlink(path.c_str()) != 0) return fail(os_error(errno));
  return true;
}

std::optional<fs::path> home_directory() {
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') return fs::path(home);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buffer(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
  struct passwd entry {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] != '\0') {
    return fs::path(found->pw_dir);
  }
  return std::nullopt;
}

std::vector<fs::path> wipe_legacy_offline_queue(const std::optional<fs::path>& home,
                                                const config::ServerConfig& config) {
  std::vector<fs::path> candidates;
  const fs::path relative = fs::path(".morvi") / "message_queues.json";
  candidates.push_back(home ? *home / relative : relative);
  if (config.message_queue_persist_path) {
    const fs::path configured(*config.message_queue_persist_path);
    // Compared component by component, as paths, not as texts.
    if (!std::equal(configured.begin(), configured.end(), candidates.front().begin(), candidates.front().end())) {
      candidates.push_back(configured);
    }
  }
  std::vector<fs::path> removed;
  for (const fs::path& path : candidates) {
    auto outcome = wipe_legacy_file(path);
    if (!outcome) {
      MORVI_LOG_WARN(log_target::kPersist, "Could not remove the legacy plaintext offline-queue file {}: {}",
                     path.string(), error_chain_text(outcome.error()));
      continue;
    }
    if (*outcome) {
      MORVI_LOG_WARN(log_target::kPersist,
                     "Removed the legacy plaintext offline-queue file {}; messages queued before this version are "
                     "discarded",
                     path.string());
      removed.push_back(path);
    }
  }
  return removed;
}

}  // namespace morvi::app
