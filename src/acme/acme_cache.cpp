/*
 * Keeps ACME certificates and account keys as files in one private directory and reads them back.
 * A file's name is a digest of the domains or contacts plus the directory URL, so a changed
 * setting looks up a different file instead of reusing the old one. The coroutines at the end
 * build that path and hand the blocking read or write to a pool through the poster they were
 * given; the free functions do the disk work. A write goes to a temporary file that is renamed
 * over the target, so a reader sees the old content or the new. Directory preparation is a
 * separate call: the load and store paths never create the directory.
 */
#include "acme/acme_cache.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "base/hex.hpp"
#include "base/log.hpp"
#include "base/open_regular_file.hpp"
#include "base/os_error.hpp"
#include "base/panic.hpp"
#include "base/random.hpp"
#include "base/write_synced.hpp"
#include "tls/cert_expiry.hpp"

namespace morvi::acme {
namespace {

constexpr mode_t kPrivateDirMode = 0700;
constexpr mode_t kSecretFileMode = 0600;
constexpr std::size_t kReadChunk = 16384;

// Owns one descriptor. A negative value, as a failed open returns, is held but never closed, so
// callers can wrap first and test afterwards.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now and reports the error close gives.
  int close_checked() {
    const int rc = ::close(fd_);
    // Cleared whatever close returned, so the destructor cannot close the same number again after
    // another thread has been given it.
    fd_ = -1;
    return rc == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

// Adds a slash only where one is missing: "/" and "x" give "/x", "/a" and "x" give "/a/x".
std::string join(const std::string& dir, std::string_view name) {
  std::string out = dir;
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

// lstat; the errno on failure.
int examine(const std::string& path, struct stat& st) { return ::lstat(path.c_str(), &st) == 0 ? 0 : errno; }

// A path that cannot be examined passes, because the first call runs before the directory need
// exist.
Status refuse_symlink(const std::string& dir) {
  struct stat st {};
  if (examine(dir, st) == 0 && S_ISLNK(st.st_mode)) {
    return fail(Error("ACME cache_dir " + dir + " is a symlink; refusing to follow it. Point cache_dir at the real directory."));
  }
  return {};
}

// mkdir -p where every directory made gets mode 0700.
Status create_dir_all(const std::string& dir) {
  // stat follows links, so a link to a directory counts as existing here; the caller checks for
  // links itself.
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(os_error(EEXIST));
  }
  const std::size_t slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    const std::string parent = dir.substr(0, slash);
    // Parents are made first. For "/a/b/c" with only "/a" present, the recursion stops at "/a",
    // then "/a/b" and "/a/b/c" are made. A parent of slashes only is the root and is skipped.
    if (parent.find_first_not_of('/') != std::string::npos) MORVI_TRY(create_dir_all(parent));
  }
  // EEXIST is accepted because another process may have made the directory since the stat, and
  // because "/a/b/" has already been made as its own parent "/a/b".
  if (::mkdir(dir.c_str(), kPrivateDirMode) != 0 && errno != EEXIST) return fail(os_error(errno));
  return {};
}

}  // namespace

// Gives prefix, '-', 64 hex digits, '.', extension. The parts are hashed in the order given, so
// the same domains in another order name another file. Changing what is hashed makes existing
// cache files unfindable.
std::string acme_cache_file_name(std::string_view prefix, const std::vector<std::string>& parts,
                                 std::string_view extension, std::string_view directory_url) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) panic("SHA-256 failed");
  static const unsigned char kZero = 0;
  for (const auto& part : parts) {
    EVP_DigestUpdate(ctx, part.data(), part.size());
    // The zero byte marks where a part ends; without it {"ab", "c"} and {"a", "bc"} would hash the
    // same.
    EVP_DigestUpdate(ctx, &kZero, 1);
  }
  EVP_DigestUpdate(ctx, directory_url.data(), directory_url.size());
  ByteArray<32> digest{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx, digest.data(), &length) != 1 || length != digest.size()) panic("SHA-256 failed");
  EVP_MD_CTX_free(ctx);
  std::string name(prefix);
  name += '-';
  name += to_hex(digest);
  name += '.';
  name += extension;
  return name;
}

// A missing file is a success holding no value, which callers can tell from a failure and from an
// empty file, which yields empty bytes.
Result<std::optional<Bytes>> read_acme_cache_file(const std::string& path) {
  // The open never waits: a FIFO in the cache would otherwise hold a blocking-pool thread,
  // and the certificate task behind it, until a writer came.
  auto file = open_regular_file(path.c_str(), O_RDONLY);
  if (!file) {
    if (file.error().errno_value == ENOENT) return std::optional<Bytes>();
    if (file.error().not_regular()) {
      return fail(Error(fmt::format("{} is not a regular file ({})", path, file_type_text(file.error().file_type))));
    }
    return fail(os_error(file.error().errno_value).context("cannot open " + path));
  }
  Bytes out;
  std::uint8_t chunk[kReadChunk];
  for (;;) {
    const ssize_t n = ::read(file->fd.get(), chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error(errno).context("cannot read " + path));
    }
    if (n == 0) break;
    out.insert(out.end(), chunk, chunk + n);
  }
  return std::optional<Bytes>(std::move(out));
}

// Needs the parent directory to exist already. An error from the final directory sync comes after
// the rename, so the new content may be in place even though the call failed.
Status write_acme_cache_file(const std::string& path, ByteView bytes) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos || slash + 1 == path.size()) return fail(Error("cache path has no parent"));
  const std::string parent = slash == 0 ? "/" : path.substr(0, slash);
  const std::string name = path.substr(slash + 1);

  std::uint64_t nonce = 0;
  fill_random(std::span(reinterpret_cast<std::uint8_t*>(&nonce), sizeof nonce));
  // The temporary file sits beside the target because rename cannot cross file systems. The
  // process id and random number keep concurrent writers from sharing a name, and O_EXCL makes a
  // clash fail instead of overwriting.
  const std::string temp =
      join(parent, fmt::format(".{}.{}.{:016x}.tmp", name, static_cast<long>(::getpid()), nonce));

  {
    Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, kSecretFileMode));
    if (fd.get() < 0) return fail(os_error(errno).context("cannot create " + temp));
    Status written = write_all_synced(fd.get(), bytes);
    if (written) {
      // Closed before the rename so that an error reported only at close still leaves the old file
      // untouched.
      if (const int err = fd.close_checked(); err != 0) written = fail(os_error(err));
    }
    if (!written) {
      ::unlink(temp.c_str());
      return fail(std::move(written).error().context("cannot write " + temp));
    }
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return fail(os_error(err).context("cannot rename " + temp + " to " + path));
  }
  Fd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // The rename is an entry in the directory, so the directory needs its own sync for the new name
  // to survive a power loss.
  if (dir.get() < 0 || ::fsync(dir.get()) != 0) return fail(os_error(errno).context("cannot sync directory " + parent));
  return {};
}

Status prepare_acme_cache_dir(const std::string& dir) {
  if (dir.empty() || dir.front() != '/') return fail(Error("ACME cache_dir " + dir + " must be absolute"));
  MORVI_TRY(refuse_symlink(dir));
  if (auto created = create_dir_all(dir); !created) {
    return fail(std::move(created).error().context("cannot create ACME cache directory " + dir));
  }
  // Checked again because creation accepts a link to a directory, and one may have appeared since
  // the first check.
  MORVI_TRY(refuse_symlink(dir));
  struct stat st {};
  if (const int err = examine(dir, st); err != 0) return fail(os_error(err).context("cannot examine " + dir));
  if (!S_ISDIR(st.st_mode)) return fail(Error("ACME cache_dir " + dir + " is not a directory"));
  // The mask picks the group and other bits: 0750 leaves 0050 and warns, while 0500 leaves nothing
  // and is set to 0700 silently.
  if ((st.st_mode & 0077) != 0) MORVI_LOG_WARN(log_target::kTls, "ACME: tightening permissions on {} to 0700", dir);
  if (::chmod(dir.c_str(), kPrivateDirMode) != 0) {
    return fail(os_error(errno).context("cannot set 0700 on ACME cache directory " + dir));
  }

  DIR* listing = ::opendir(dir.c_str());
  if (listing == nullptr) return fail(os_error(errno).context("cannot list " + dir));
  Status result;
  for (;;) {
    // readdir returns null both at the end and on failure, and only a changed errno tells them
    // apart.
    errno = 0;
    const dirent* entry = ::readdir(listing);
    if (entry == nullptr) {
      if (errno != 0) result = fail(os_error(errno).context("cannot list " + dir));
      break;
    }
    const std::string_view entry_name(entry->d_name);
    if (entry_name == "." || entry_name == "..") continue;
    const std::string path = join(dir, entry_name);
    struct stat file {};
    if (const int err = examine(path, file); err != 0) {
      result = fail(os_error(err).context("cannot examine " + path));
      break;
    }
    // Mode 0640 becomes 0600, while 0400 is left as it is. The entry was examined with lstat, so a
    // symlink is not a regular file here and chmod, which would follow it, is not called.
    if (S_ISREG(file.st_mode) && (file.st_mode & 0077) != 0 && ::chmod(path.c_str(), kSecretFileMode) != 0) {
      result = fail(os_error(errno).context("cannot set 0600 on " + path));
      break;
    }
  }
  ::closedir(listing);
  return result;
}

DiskAcmeCache::DiskAcmeCache(std::string dir, std::shared_ptr<tls::CertExpiry> expiry, net::BlockingPost blocking)
    : dir_(std::move(dir)), expiry_(std::move(expiry)), blocking_(std::move(blocking)) {}

boost::asio::awaitable<Result<std::optional<Bytes>>> DiskAcmeCache::read(std::string path) const {
  // Named locals, not temporaries inside the co_await: g++ 12 destroys such temporaries twice.
  auto job = [path = std::move(path)] { return read_acme_cache_file(path); };
  auto result = co_await net::run_blocking_job(blocking_, std::move(job), "blocking cache read failed");
  co_return result;
}

boost::asio::awaitable<Status> DiskAcmeCache::write(std::string path, Bytes bytes) const {
  // The job owns the path and the bytes, so nothing it uses on the pool thread depends on the
  // caller's buffers.
  auto job = [path = std::move(path), bytes = std::move(bytes)] { return write_acme_cache_file(path, bytes); };
  auto result = co_await net::run_blocking_job(blocking_, std::move(job), "blocking cache write failed");
  co_return result;
}

boost::asio::awaitable<Result<std::optional<Bytes>>> DiskAcmeCache::load_cert(const std::vector<std::string>& domains,
                                                                              std::string_view directory_url) const {
  auto loaded = co_await read(join(dir_, acme_cache_file_name("cert", domains, "pem", directory_url)));
  // The expiry is recorded only when a file was found, and the tracker is optional.
  if (loaded && loaded->has_value() && expiry_) {
    const Bytes& pem = **loaded;
    tls::record_cert_expiry(*expiry_, std::string_view(reinterpret_cast<const char*>(pem.data()), pem.size()));
  }
  co_return loaded;
}

boost::asio::awaitable<Status> DiskAcmeCache::store_cert(const std::vector<std::string>& domains,
                                                         std::string_view directory_url, ByteView pem) const {
  // Recorded before the write, so a certificate that could not be saved still has its expiry
  // tracked.
  if (expiry_) tls::record_cert_expiry(*expiry_, std::string_view(reinterpret_cast<const char*>(pem.data()), pem.size()));
  std::string path = join(dir_, acme_cache_file_name("cert", domains, "pem", directory_url));
  auto result = co_await write(std::move(path), Bytes(pem.begin(), pem.end()));
  co_return result;
}

boost::asio::awaitable<Result<std::optional<Bytes>>> DiskAcmeCache::load_account(
    const std::vector<std::string>& contacts, std::string_view directory_url) const {
  std::string path = join(dir_, acme_cache_file_name("account", contacts, "der", directory_url));
  auto result = co_await read(std::move(path));
  co_return result;
}

boost::asio::awaitable<Status> DiskAcmeCache::store_account(const std::vector<std::string>& contacts,
                                                            std::string_view directory_url, ByteView der) const {
  std::string path = join(dir_, acme_cache_file_name("account", contacts, "der", directory_url));
  auto result = co_await write(std::move(path), Bytes(der.begin(), der.end()));
  co_return result;
}

}  // namespace morvi::acme
