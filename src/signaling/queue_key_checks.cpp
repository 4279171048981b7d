/*
 * Decides at start-up whether the offline queue may be kept on disk, and hands back the resolved
 * paths with the key bytes. check_queue_key_files runs its tests in a fixed order and returns at
 * the first failure: settings present, paths resolved, key file examined by path, key and data
 * kept apart, key on a memory filesystem. read_key_file then repeats the type, mode, owner and
 * size tests through an opened descriptor, because the path may name another file by then. Nothing
 * is remembered between calls, and the caller owns the returned key, so wiping it is the caller's
 * job.
 */
#include "signaling/queue_key_checks.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>
#include <sys/sysmacros.h>

#include "base/log.hpp"
#include "base/open_regular_file.hpp"
#include "base/os_error.hpp"
#include "base/unique_fd.hpp"

namespace morvi::signaling {
namespace {

namespace fs = std::filesystem;

// Permission bits that must all be clear: 0640 & 077 leaves 040 and is refused, while 0600 and
// 0400 leave 0 and pass.
constexpr mode_t kGroupOtherBits = 077;

Error with_cause(std::string_view text, Error cause) { return Error(std::string(text), std::move(cause)); }
Error with_os_cause(std::string_view text, int errno_value) { return with_cause(text, os_error(errno_value)); }
Error with_os_cause(std::string_view text, const std::error_code& ec) {
  return with_cause(text, Error(os_error_text(ec)));
}

// Openings of the error texts. The tests by path and those on the open descriptor share these and
// the helpers below, so one fault reads alike from both.
constexpr std::string_view kKeyMissing = "offline_queue.persist_key_path: the key file is missing";
constexpr std::string_view kDataUnresolved = "offline_queue.persist_path cannot be resolved";
constexpr std::string_view kKeyNotRegular = "offline_queue.persist_key_path is not a regular file";
constexpr std::string_view kKeySize = "the queue key must be exactly 32 bytes";
constexpr std::string_view kKeyMode = "the queue key's mode is broader than 0600";
constexpr std::string_view kKeyOwner = "the queue key is not owned by the service user (effective uid)";
constexpr std::string_view kKeyUnreadable = "cannot read the queue key";

// The messages name the file and what was found there, so the operator need not guess which
// path the relay resolved or what it saw.
std::string at_path(std::string_view text, const fs::path& path) {
  return fmt::format("{} ({})", text, path.native());
}
Error key_size_error(const fs::path& key_path, std::string_view found) {
  return Error(fmt::format("{}: {} holds {}", kKeySize, key_path.native(), found));
}
// Serves two faults because read_key_file tests type and mode in one condition. The type is looked
// at first, since advice to chmod would mislead for a FIFO. The mask 07777 drops the file-type
// bits, so an st_mode of 0100644 is shown as 0644.
Error key_mode_error(const fs::path& key_path, mode_t mode) {
  if (!S_ISREG(mode)) return Error(fmt::format("{}: {} is not a regular file", kKeyMode, key_path.native()));
  return Error(fmt::format("{}: {} has mode {:04o} (chmod 600 it)", kKeyMode, key_path.native(), mode & 07777));
}
Error key_owner_error(const fs::path& key_path, uid_t owner, uid_t service_user) {
  return Error(fmt::format("{}: {} is owned by uid {}, the relay runs as uid {}", kKeyOwner, key_path.native(), owner,
                           service_user));
}

// The path's final name, ignoring trailing separators; empty when there is none ("/",
// "..", ".").
fs::path final_name(const fs::path& path) {
  // filename() is empty for a path that ends in a separator, so those go first: "/srv/queue/"
  // becomes "/srv/queue" and gives "queue". The size test stops the loop from eating "/" itself.
  std::string text = path.native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  fs::path name = fs::path(text).filename();
  if (name == "." || name == "..") return {};
  return name;
}

// Gives a path whose directory is canonical whether or not the file exists yet. The caller
// compares directories as paths, so a relative path or a linked directory left unresolved could
// hide that key and data share one.
Result<fs::path> resolve_data_path(const std::string& configured) {
  if (contains_nul(configured)) return fail(with_cause(kDataUnresolved, Error(std::string(kPathContainsNul))));
  const std::string unresolved = at_path(kDataUnresolved, configured);
  const fs::path path(configured);
  std::error_code ec;
  (void)fs::status(path, ec);
  if (!ec) {
    // Something is there, so links are followed to the end, the last name included. This can still
    // fail if the file goes away between the two calls.
    fs::path canonical = fs::canonical(path, ec);
    if (ec) return fail(with_os_cause(unresolved, ec));
    return canonical;
  }
  // Not there yet (the usual first start): resolve its directory instead.
  const fs::path name = final_name(path);
  if (name.empty()) return fail(Error(at_path("offline_queue.persist_path must name a file", configured)));
  std::string trimmed = path.native();
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  fs::path directory = fs::path(trimmed).parent_path();
  // A bare name such as queue.bin has an empty parent path, which canonical() would not resolve;
  // it stands for the working directory.
  if (directory.empty()) directory = ".";
  // The directory has to exist already: it is not created here, and a missing one ends start-up.
  fs::path canonical_dir = fs::canonical(directory, ec);
  if (ec) {
    return fail(with_os_cause(
        fmt::format("offline_queue.persist_path: its directory {} does not exist", directory.native()), ec));
  }
  return canonical_dir / name;
}

// The file examined through an open descriptor that did not follow a symbolic link, then
// read: at most 33 bytes, so a longer file is told apart from a 32-byte one.
Result<QueueKey> read_key_file(const fs::path& key_path, const FsProbe& probe) {
  const std::string unreadable = fmt::format("{} {}", kKeyUnreadable, key_path.native());
  // Never waits on a FIFO put there since the checks above.
  auto opened = open_without_waiting(key_path.c_str(), O_RDONLY | O_NOFOLLOW);
  if (!opened) return fail(with_os_cause(unreadable, opened.error()));
  UniqueFd fd = std::move(opened).value();
  struct stat st {};
  // From here on the facts come from the descriptor, so what is tested is the very file that is
  // read, even if the path is changed meanwhile.
  if (::fstat(fd.get(), &st) != 0) return fail(with_os_cause(unreadable, errno));
  if (!S_ISREG(st.st_mode) || (st.st_mode & kGroupOtherBits) != 0) return fail(key_mode_error(key_path, st.st_mode));
  if (st.st_uid != probe.effective_uid()) return fail(key_owner_error(key_path, st.st_uid, probe.effective_uid()));
  std::array<std::uint8_t, kQueueKeyBytes + 1> buffer{};
  std::size_t total = 0;
  // read() may return less than was asked, so the loop runs to the end of the file or a full
  // buffer. A 10-byte file ends with total 10 and a 40-byte one stops at 33; both are refused
  // below.
  while (total < buffer.size()) {
    const ssize_t n = ::read(fd.get(), buffer.data() + total, buffer.size() - total);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Kept aside before the wipe, which could change errno.
      const int error = errno;
      sodium_memzero(buffer.data(), buffer.size());
      return fail(with_os_cause(unreadable, error));
    }
    if (n == 0) break;
    total += static_cast<std::size_t>(n);
  }
  QueueKey key{};
  const bool right_size = total == kQueueKeyBytes;
  if (right_size) std::copy_n(buffer.begin(), kQueueKeyBytes, key.begin());
  // Wiped before the size is judged, so the refusal and the success both leave the buffer zeroed.
  sodium_memzero(buffer.data(), buffer.size());
  if (!right_size) {
    return fail(key_size_error(key_path, total > kQueueKeyBytes ? "more than 32 bytes" : fmt::format("{} bytes", total)));
  }
  return key;
}

}  // namespace

fs::path queue_temp_path(const fs::path& data_path) {
  fs::path temp = data_path;
  // Changing just the extension keeps the temporary file in the data file's directory, and so on
  // its filesystem, which rename() needs to replace the file in one step.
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
  // canonical() needs an existing target, so a missing key and a dangling link both fail here. The
  // steps below use the resolved path, not the configured one.
  fs::path key_path = fs::canonical(fs::path(*settings.persist_key_path), ec);
  if (ec) return fail(with_os_cause(at_path(kKeyMissing, *settings.persist_key_path), ec));
  auto data_path = resolve_data_path(*settings.persist_path);
  if (!data_path) return fail(std::move(data_path).error());

  // 5-9. The key file by path.
  struct stat st {};
  if (::stat(key_path.c_str(), &st) != 0) {
    return fail(with_os_cause(at_path("offline_queue.persist_key_path: cannot stat", key_path), errno));
  }
  if (!S_ISREG(st.st_mode)) return fail(Error(at_path(kKeyNotRegular, key_path)));
  // Tested here as well as after the read because stat knows the exact size for the message, while
  // the read stops at 33 bytes.
  if (st.st_size != static_cast<off_t>(kQueueKeyBytes)) {
    return fail(key_size_error(key_path, fmt::format("{} bytes", st.st_size)));
  }
  if ((st.st_mode & kGroupOtherBits) != 0) return fail(key_mode_error(key_path, st.st_mode));
  if (st.st_uid != probe.effective_uid()) return fail(key_owner_error(key_path, st.st_uid, probe.effective_uid()));

  // 10-12. Key and data apart: a copy of the data directory or of its disk must not carry
  // the key along.
  if (!key_path.has_parent_path() || key_path.parent_path() == key_path) {
    return fail(Error(at_path("queue key has no directory", key_path)));
  }
  // A data path of "/" is its own parent and is refused; "/queue.bin" has the parent "/" and
  // passes.
  if (!data_path->has_parent_path() || data_path->parent_path() == *data_path) {
    return fail(Error(at_path("queue data has no directory", *data_path)));
  }
  const fs::path key_dir = key_path.parent_path();
  const fs::path data_dir = data_path->parent_path();
  if (key_dir == data_dir) {
    return fail(Error(at_path("the queue key and the queue data are in the same directory", key_dir)));
  }
  // The directories are probed, not the files, because the queue file may not exist yet on a first
  // start. Different directories can still share a device, so the test above does not cover this
  // one.
  auto key_device = probe.metadata(key_dir);
  if (!key_device) return fail(std::move(key_device).error());
  auto data_device = probe.metadata(data_dir);
  if (!data_device) return fail(std::move(data_device).error());
  if (*key_device == *data_device) {
    return fail(Error(fmt::format(
        "the queue key and the queue data are on the same filesystem ({} and {} are both on device {}:{}); keep "
        "the key on another one, such as a tmpfs under /run",
        key_dir.native(), data_dir.native(), major(static_cast<dev_t>(*key_device)),
        minor(static_cast<dev_t>(*key_device)))));
  }

  // 13. The key should vanish at reboot.
  if (!settings.allow_persistent_key) {
    // A probe that cannot tell ends start-up too; an unknown filesystem is not taken for a memory
    // one.
    auto persistent = probe.is_persistent_filesystem(key_path);
    if (!persistent) return fail(std::move(persistent).error());
    if (*persistent) {
      return fail(Error(fmt::format(
          "the queue key is not on a memory filesystem (tmpfs, ramfs or mfs): {}; set allow_persistent_key = true "
          "only for development",
          key_path.native())));
    }
  } else {
    // The setting lifts just the memory-filesystem test; the separate directory and device were
    // already required above.
    MORVI_LOG_WARN(log_target::kPersist,
                   "offline_queue.allow_persistent_key = true: the queue key {} is not checked for a memory "
                   "filesystem; kept on disk, it lets queued items survive a reboot, so this relay must not promise "
                   "users that a reboot erases what it queued for them",
                   key_path.native());
  }

  // 14. Examined again through the open file, then read.
  auto key = read_key_file(key_path, probe);
  if (!key) return fail(std::move(key).error());
  // The key is copied into the result before the local copy is zeroed on the next line; the other
  // order would hand out a key of zeros.
  QueueKeyFiles files{.data_path = std::move(data_path).value(), .key_path = std::move(key_path), .key = *key};
  sodium_memzero(key->data(), key->size());
  return files;
}

}  // namespace morvi::signaling
