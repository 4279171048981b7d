#include "signaling/queue_key_checks.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>

#include "base/log.hpp"
#include "base/os_error.hpp"
#include "base/unique_fd.hpp"

namespace morvi::signaling {
namespace {

namespace fs = std::filesystem;

constexpr mode_t kGroupOtherBits = 077;

Error with_cause(std::string_view text, Error cause) { return Error(std::string(text), std::move(cause)); }
Error with_os_cause(std::string_view text, int errno_value) { return with_cause(text, os_error(errno_value)); }
Error with_os_cause(std::string_view text, const std::error_code& ec) {
  return with_cause(text, Error(os_error_text(ec)));
}

constexpr std::string_view kKeyMissing = "offline_queue.persist_key_path: the key file is missing";
constexpr std::string_view kDataUnresolved = "offline_queue.persist_path cannot be resolved";
constexpr std::string_view kKeyNotRegular = "offline_queue.persist_key_path is not a regular file";
constexpr std::string_view kKeySize = "the queue key must be exactly 32 bytes";
constexpr std::string_view kKeyMode = "the queue key's mode is broader than 0600";
constexpr std::string_view kKeyOwner = "the queue key is not owned by the service user (effective uid)";
constexpr std::string_view kKeyUnreadable = "cannot read the queue key";

// The path's final name, ignoring trailing separators; empty when there is none ("/",
// "..", ".").
fs::path final_name(const fs::path& path) {
  std::string text = path.native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  fs::path name = fs::path(text).filename();
  if (name == "." || name == "..") return {};
  return name;
}

Result<fs::path> resolve_data_path(const std::string& configured) {
  if (contains_nul(configured)) return fail(with_cause(kDataUnresolved, Error(std::string(kPathContainsNul))));
  const fs::path path(configured);
  std::error_code ec;
  (void)fs::status(path, ec);
  if (!ec) {
    fs::path canonical = fs::canonical(path, ec);
    if (ec) return fail(with_os_cause(kDataUnresolved, ec));
    return canonical;
  }
  // Not there yet (the usual first start): resolve its directory instead.
  const fs::path name = final_name(path);
  if (name.empty()) return fail(Error("offline_queue.persist_path must name a file"));
  std::string trimmed = path.native();
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  fs::path directory = fs::path(trimmed).parent_path();
  if (directory.empty()) directory = ".";
  fs::path canonical_dir = fs::canonical(directory, ec);
  if (ec) return fail(with_os_cause("offline_queue.persist_path: its directory does not exist", ec));
  return canonical_dir / name;
}

// The file examined through an open descriptor that did not follow a symbolic link, then
// read: at most 33 bytes, so a longer file is told apart from a 32-byte one.
Result<QueueKey> read_key_file(const fs::path& key_path, const FsProbe& probe) {
  UniqueFd fd(::open(key_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return fail(with_os_cause(kKeyUnreadable, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(with_os_cause(kKeyUnreadable, errno));
  if (!S_ISREG(st.st_mode) || (st.st_mode & kGroupOtherBits) != 0) return fail(Error(std::string(kKeyMode)));
  if (st.st_uid != probe.effective_uid()) return fail(Error(std::string(kKeyOwner)));
  std::array<std::uint8_t, kQueueKeyBytes + 1> buffer{};
  std::size_t total = 0;
  while (total < buffer.size()) {
    const ssize_t n = ::read(fd.get(), buffer.data() + total, buffer.size() - total);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      sodium_memzero(buffer.data(), buffer.size());
      return fail(with_os_cause(kKeyUnreadable, error));
    }
    if (n == 0) break;
    total += static_cast<std::size_t>(n);
  }
  QueueKey key{};
  const bool right_size = total == kQueueKeyBytes;
  if (right_size) std::copy_n(buffer.begin(), kQueueKeyBytes, key.begin());
  sodium_memzero(buffer.data(), buffer.size());
  if (!right_size) return fail(Error(std::string(kKeySize)));
  return key;
}

}  // namespace

fs::path queue_temp_path(const fs::path& data_path) {
  fs::path temp = data_path;
  temp.replace_extension("moq2.tmp");
  return temp;
}

Result<QueueKeyFiles> check_queue_key_files(const config::OfflineQueueConfig& settings, const FsProbe& probe) {
  // 1-2.
  if (!settings.persist_key_path) {
    return fail(Error("offline_queue.persist_key_path is required when persist = true"));
  }
  if (!settings.persist_path) return fail(Error("offline_queue.persist_path is required when persist = true"));

  // 3-4. Canonical paths: a symbolic link to the key is checked as its target. A NUL would
  // cut either path short, so another file would be read, deleted or written.
  if (contains_nul(*settings.persist_key_path)) {
    return fail(with_cause(kKeyMissing, Error(std::string(kPathContainsNul))));
  }
  std::error_code ec;
  fs::path key_path = fs::canonical(fs::path(*settings.persist_key_path), ec);
  if (ec) return fail(with_os_cause(kKeyMissing, ec));
  auto data_path = resolve_data_path(*settings.persist_path);
  if (!data_path) return fail(std::move(data_path).error());

  // 5-9. The key file by path.
  struct stat st {};
  if (::stat(key_path.c_str(), &st) != 0) {
    return fail(with_os_cause("offline_queue.persist_key_path: cannot stat", errno));
  }
  if (!S_ISREG(st.st_mode)) return fail(Error(std::string(kKeyNotRegular)));
  if (st.st_size != static_cast<off_t>(kQueueKeyBytes)) return fail(Error(std::string(kKeySize)));
  if ((st.st_mode & kGroupOtherBits) != 0) return fail(Error(std::string(kKeyMode)));
  if (st.st_uid != probe.effective_uid()) return fail(Error(std::string(kKeyOwner)));

  // 10-12. Key and data apart: a copy of the data directory or of its disk must not carry
  // the key along.
  if (!key_path.has_parent_path() || key_path.parent_path() == key_path) {
    return fail(Error("queue key has no directory"));
  }
  if (!data_path->has_parent_path() || data_path->parent_path() == *data_path) {
    return fail(Error("queue data has no directory"));
  }
  const fs::path key_dir = key_path.parent_path();
  const fs::path data_dir = data_path->parent_path();
  if (key_dir == data_dir) return fail(Error("the queue key and the queue data are in the same directory"));
  auto key_device = probe.metadata(key_dir);
  if (!key_device) return fail(std::move(key_device).error());
  auto data_device = probe.metadata(data_dir);
  if (!data_device) return fail(std::move(data_device).error());
  if (*key_device == *data_device) {
    return fail(Error("the queue key and the queue data are on the same filesystem"));
  }

  // 13. The key should vanish at reboot.
  if (!settings.allow_persistent_key) {
    auto persistent = probe.is_persistent_filesystem(key_path);
    if (!persistent) return fail(std::move(persistent).error());
    if (*persistent) {
      return fail(Error(
          "the queue key is not on a memory filesystem (tmpfs, ramfs or mfs); set allow_persistent_key = true only "
          "for development"));
    }
  } else {
    MORVI_LOG_WARN(log_target::kPersist,
                   "offline_queue.allow_persistent_key = true: the queue key is not checked for a memory filesystem; "
                   "website sentence 8 must not be used for this relay");
  }

  // 14. Examined again through the open file, then read.
  auto key = read_key_file(key_path, probe);
  if (!key) return fail(std::move(key).error());
  QueueKeyFiles files{.data_path = std::move(data_path).value(), .key_path = std::move(key_path), .key = *key};
  sodium_memzero(key->data(), key->size());
  return files;
}

}  // namespace morvi::signaling
