#include "app/legacy_queue_wipe.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

// A path for the log: a NUL is written as "\0", never raw.
std::string loggable(const fs::path& path) {
  std::string text;
  for (const char c : path.native()) {
    if (c == '\0') {
      text += "\\0";
    } else {
      text += c;
    }
  }
  return text;
}

// Zeroes the data of one file, never its holes, in pieces of at most kLegacyZeroChunkBytes
// that lie on the grid of that size, the piece nearest the end first.
class DataZeroer {
 public:
  DataZeroer(int fd, const WipePieceHook& after_piece) : fd_(fd), after_piece_(after_piece) {}

  // Zeroes the data in [from, to). Ranges are split in two at a grid line until each lies in
  // one piece of the grid, the upper half first; a range without data costs one lseek.
  Status zero(off_t from, off_t to) {
    if (stopped_) return {};
    auto data = next_data(from, to);
    if (!data) return fail(std::move(data).error());
    if (!*data) return {};
    from = **data;
    constexpr off_t kPiece = static_cast<off_t>(kLegacyZeroChunkBytes);
    const off_t first_line = from / kPiece + 1;  // the first grid line above `from`
    const off_t last_line = (to - 1) / kPiece;   // the last grid line below `to`
    if (first_line > last_line) return zero_within_piece(from, to);
    const off_t middle = (first_line + (last_line - first_line) / 2) * kPiece;
    MORVI_TRY(zero(middle, to));
    return zero(from, middle);
  }

  bool stopped() const { return stopped_; }

 private:
  // The first data at or after `from` and before `to`, if any. A file system that cannot
  // tell data from holes has data everywhere.
  Result<std::optional<off_t>> next_data(off_t from, off_t to) const {
    const off_t at = ::lseek(fd_, from, SEEK_DATA);
    if (at < 0) {
      if (errno == ENXIO) return std::optional<off_t>{};
      if (errno == EINVAL) return std::optional<off_t>{from};
      return fail(os_error(errno));
    }
    if (at >= to) return std::optional<off_t>{};
    return std::optional<off_t>{at};
  }

  // Where the data that starts at `at` ends (at most `to`).
  Result<off_t> data_end(off_t at, off_t to) const {
    const off_t hole = ::lseek(fd_, at, SEEK_HOLE);
    if (hole < 0) {
      if (errno == EINVAL || errno == ENXIO) return to;
      return fail(os_error(errno));
    }
    return std::min(hole, to);
  }

  // [from, to) lies in one piece of the grid: its data ranges, the last one first.
  Status zero_within_piece(off_t from, off_t to) {
    std::vector<std::pair<off_t, off_t>> ranges;
    for (off_t at = from; at < to;) {
      auto data = next_data(at, to);
      if (!data) return fail(std::move(data).error());
      if (!*data) break;
      auto end = data_end(**data, to);
      if (!end) return fail(std::move(end).error());
      ranges.emplace_back(**data, *end);
      at = *end;
    }
    static const char zeros[kLegacyZeroChunkBytes] = {};
    for (auto range = ranges.rbegin(); range != ranges.rend(); ++range) {
      for (off_t at = range->first; at < range->second;) {
        const ssize_t n = ::pwrite(fd_, zeros, static_cast<std::size_t>(range->second - at), at);
        if (n < 0) {
          if (errno == EINTR) continue;
          return fail(os_error(errno));
        }
        if (n == 0) return fail(os_error(EIO));
        at += n;
      }
      if (after_piece_ && !after_piece_(static_cast<std::uint64_t>(range->first),
                                        static_cast<std::size_t>(range->second - range->first))) {
        stopped_ = true;
        return {};
      }
    }
    return {};
  }

  int fd_;
  const WipePieceHook& after_piece_;
  bool stopped_ = false;
};

}  // namespace

std::size_t legacy_queue_prefix(std::string_view head) {
  constexpr std::string_view kKey = "\"queues\"";
  std::size_t i = 0;
  while (i < head.size() && is_json_space(head[i])) ++i;
  if (i >= head.size() || head[i] != '{') return 0;
  ++i;
  while (i < head.size() && is_json_space(head[i])) ++i;
  if (head.substr(i, kKey.size()) != kKey) return 0;
  return i + kKey.size();
}

bool looks_like_legacy_queue(std::string_view head) { return legacy_queue_prefix(head) != 0; }

Error file_changed_while_wiped() { return left_in_place("the file changed while being wiped"); }

Result<bool> wipe_legacy_file(const fs::path& path, const WipePieceHook& after_piece) {
  // Handed to the system, the path would end at its NUL and name another file.
  if (contains_nul(path.native())) return fail(left_in_place(kPathContainsNul));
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
  const std::size_t prefix = legacy_queue_prefix(head);
  if (prefix == 0) return fail(left_in_place("not a legacy offline-queue file"));
  // 6. Zero the data of the size seen at open, the end first, all but the bytes recognition
  // decides by: a wipe cut short anywhere up to the unlink leaves a file that the next start
  // still recognises and finishes.
  const off_t prefix_end = std::min<off_t>(opened.st_size, static_cast<off_t>(prefix));
  DataZeroer zeroer(fd.get(), after_piece);
  MORVI_TRY(zeroer.zero(prefix_end, opened.st_size));
  if (zeroer.stopped()) return fail(Error("the wipe was stopped"));
  if (::fsync(fd.get()) != 0) return fail(os_error(errno));
  // 7-8.
  struct stat after {};
  if (::lstat(path.c_str(), &after) != 0 || !same_file(first, after)) return fail(file_changed_while_wiped());
  if (::unlink(path.c_str()) != 0) return fail(os_error(errno));
  // The prefix last, through the descriptor: it holds no secret, so a failure here is of no
  // consequence and the file counts as removed.
  static const char zeros[kLegacySniffBytes] = {};
  if (::pwrite(fd.get(), zeros, static_cast<std::size_t>(prefix_end), 0) == prefix_end) (void)::fsync(fd.get());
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
                     loggable(path), error_chain_text(outcome.error()));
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
