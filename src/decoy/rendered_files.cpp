/*
 * Writes a generated site into a directory, replacing each file by way of a temporary sibling and
 * a rename. The target directory is checked before anything is written, then the marker goes in,
 * then the site's files in list order, with missing sub-directories made on the way. Low-level
 * steps return error codes, which the site-level function turns into message errors. The first
 * failure stops the run.
 */
#include "decoy/rendered_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/os_error.hpp"
#include "base/unique_fd.hpp"

namespace morvi::decoy {
namespace {

namespace fs = std::filesystem;

constexpr mode_t kFileMode = 0666;
constexpr mode_t kDirectoryMode = 0777;

std::error_code last_os_error() { return std::error_code(errno, std::system_category()); }

// write may take only part of the buffer, so the loop advances by what was accepted and retries
// after a signal. Empty content makes no call and succeeds.
Result<void, std::error_code> write_all(int fd, ByteView content) {
  std::size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_os_error());
    }
    // Without this, a write that accepts nothing would repeat forever.
    if (n == 0) return fail(std::make_error_code(std::errc::io_error));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Result<void, std::error_code> flush_to_storage(int fd) {
#ifdef F_FULLFSYNC
  // fsync alone leaves data in the drive's cache on this platform.
  if (::fcntl(fd, F_FULLFSYNC) == 0) return {};
#endif
  // Also reached when F_FULLFSYNC is defined but the call fails, so fsync serves as the fallback.
  if (::fsync(fd) != 0) return fail(last_os_error());
  return {};
}

Error os_error(const std::error_code& code) { return Error(os_error_text(code)); }

// The path without trailing slashes: lstat("link/") resolves the link, which would let a
// symbolic link given as "DIR/" pass for the directory it points to.
fs::path without_trailing_slashes(const fs::path& path) {
  std::string text = path.native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return fs::path(std::move(text));
}

// Metadata without following a link; none with `code` set when it cannot be read.
std::optional<struct stat> lstat_path(const fs::path& path, std::error_code& code) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) {
    code = last_os_error();
    return std::nullopt;
  }
  return status;
}

Status check_target_directory(const fs::path& directory) {
  const std::string shown = directory.string();
  std::error_code code;
  const auto status = lstat_path(without_trailing_slashes(directory), code);
  if (!status) {
    if (code != std::errc::no_such_file_or_directory) return fail(os_error(code));
    fs::create_directories(directory, code);
    if (code) return fail(os_error(code));
    return {};
  }
  if (S_ISLNK(status->st_mode)) return fail(Error(fmt::format("{} is a symlink; give the real directory", shown)));
  if (!S_ISDIR(status->st_mode)) return fail(Error(fmt::format("{} is not a directory", shown)));

  std::error_code marker_code;
  // lstat is used here too, so a symbolic link with the marker's name does not count. A marker
  // that cannot be read is treated like a missing one, and the directory must then be empty.
  const auto marker = lstat_path(directory / kRenderedMarkerName, marker_code);
  if (marker && S_ISREG(marker->st_mode)) return {};
  fs::directory_iterator entries(directory, code);
  if (code) return fail(os_error(code));
  if (entries != fs::directory_iterator()) {
    return fail(Error(
        fmt::format("{} is not empty and was not rendered by --render-decoy; refusing to touch it", shown)));
  }
  return {};
}

}  // namespace

Result<void, std::error_code> write_rendered_file(const std::filesystem::path& directory, std::string_view name,
                                                  ByteView content) {
  const fs::path target = directory / std::string(name);
  const fs::path temporary = directory / fmt::format(".{}.tmp{}", name, ::getpid());
  ::unlink(temporary.c_str());  // a leftover of an earlier run with our pid; absence is normal

  // O_EXCL with O_CREAT never follows a link at the temporary name.
  const int raw = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kFileMode);
  if (raw < 0) return fail(last_os_error());
  UniqueFd file(raw);
  auto written = write_all(file.get(), content);
  // The data is flushed before the rename, so that the final name does not come to stand for
  // content still unwritten after a crash. Each step runs only if the one before succeeded, which
  // keeps the first error.
  if (written) written = flush_to_storage(file.get());
  // The error is taken from errno here, before the unlink below can overwrite it.
  if (written && ::rename(temporary.c_str(), target.c_str()) != 0) written = fail(last_os_error());
  if (!written) {
    ::unlink(temporary.c_str());
    return written;
  }
  file.reset();
  return {};
}

Status write_decoy_site_to_directory(const std::filesystem::path& directory, const DecoySite& site) {
  MORVI_TRY(check_target_directory(directory));
  // The marker goes first so that a render that fails later can be repeated: the directory is no
  // longer empty by then, but the check accepts it.
  if (auto marker = write_rendered_file(directory, kRenderedMarkerName, as_bytes(kRenderedMarkerContent)); !marker) {
    return fail(os_error(marker.error()));
  }
  for (const DecoyFile& file : site.files) {
    fs::path parent = directory;
    std::string_view rest = file.name;
    // For "a/b/c.css" this checks or creates "a", then "a/b", and leaves "c.css" in `rest` as the
    // single component that write_rendered_file expects.
    for (std::size_t slash = rest.find('/'); slash != std::string_view::npos; slash = rest.find('/')) {
      parent /= std::string(rest.substr(0, slash));
      rest.remove_prefix(slash + 1);
      std::error_code code;
      const auto status = lstat_path(parent, code);
      if (status) {
        if (!S_ISDIR(status->st_mode)) {
          return fail(Error(fmt::format("{} is not a plain directory (symlinks are not followed)", parent.string())));
        }
      } else if (code == std::errc::no_such_file_or_directory) {
        // mkdir fails if something has appeared at this name since the lstat, so an entry that was
        // not checked is not taken over.
        if (::mkdir(parent.c_str(), kDirectoryMode) != 0) return fail(os_error(last_os_error()));
      } else {
        return fail(os_error(code));
      }
    }
    if (auto written = write_rendered_file(parent, rest, as_bytes(file.content)); !written) {
      return fail(os_error(written.error()));
    }
  }
  return {};
}

Error render_decoy_error(const Error& error) {
  return Error(fmt::format("--render-decoy failed: {}", error.message()));
}

}  // namespace morvi::decoy
