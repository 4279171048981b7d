#include "identity/relay_identity_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fmt/format.h>
#include <optional>

#include "base/ascii.hpp"
#include "base/open_regular_file.hpp"
#include "base/os_error.hpp"
#include "base/random.hpp"
#include "base/write_synced.hpp"
#include "identity/relay_chain_file.hpp"

namespace morvi::identity {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kSeedBytes = 32;
constexpr std::size_t kMaxChainFileBytes = 64 * 1024;  // three links take about 1 KiB

// "<seed name>.<digits>.<16 hex>.tmp"
bool is_leftover_name(std::string_view name, std::string_view seed_name) {
  if (name.size() <= seed_name.size() + 1 || name.substr(0, seed_name.size()) != seed_name) return false;
  std::string_view rest = name.substr(seed_name.size());
  if (rest.front() != '.') return false;
  rest.remove_prefix(1);
  std::size_t digits = 0;
  while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
  if (digits == 0) return false;
  rest.remove_prefix(digits);
  if (rest.size() != 1 + 16 + 4 || rest.front() != '.' || rest.substr(17) != ".tmp") return false;
  for (char c : rest.substr(1, 16)) {
    if (!is_ascii_hex(c)) return false;
  }
  return true;
}

// The chain file's text, or none when there is no chain file. Only a regular file is read:
// the open does not wait on a FIFO, and a stream without end (a link to a device, say) never
// gets this far. The cap bounds a file that grows while it is read. Failures name the file.
Result<std::optional<std::string>> read_chain_text(const fs::path& path) {
  const std::string shown = path.string();
  auto file = open_regular_file(path.c_str(), O_RDONLY);
  if (!file) {
    const int error = file.error().errno_value;
    if (error == ENOENT) return std::optional<std::string>();
    // A socket cannot be opened at all (ENXIO): it is refused as the other special files are.
    struct stat st {};
    if (file.error().not_regular() || (error == ENXIO && ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))) {
      return fail(Error(fmt::format("{} must be a regular file", shown)));
    }
    return fail(Error(fmt::format("cannot read {}", shown), os_error(error)));
  }
  std::string out;
  char buffer[4096];
  while (true) {
    const ssize_t n = ::read(file->fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error(fmt::format("cannot read {}", shown), os_error(errno)));
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
    if (out.size() > kMaxChainFileBytes) {
      return fail(Error("invalid relay_identity.chain", Error("file is larger than 64 KiB")));
    }
  }
  return std::optional<std::string>(std::move(out));
}

// A crash between the link and the unlink of write_relay_seed leaves the temporary name as a
// second link of the live seed: zeroing that inode would zero the seed. Only a file that has
// no other name is zeroed. The descriptor is examined before the name, so a name that another
// sweep removes meanwhile is never taken for the only one.
bool is_only_name_of(int fd, const fs::path& path) {
  struct stat opened {}, named {};
  if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_nlink != 1) return false;
  if (::lstat(path.c_str(), &named) != 0) return false;
  return named.st_dev == opened.st_dev && named.st_ino == opened.st_ino;
}

std::string temp_sibling_name(const std::string& file_name) {
  const ByteArray<8> random = random_array<8>();
  std::uint64_t value = 0;
  for (std::uint8_t b : random) value = (value << 8) | b;
  return fmt::format("{}.{}.{:016x}.tmp", file_name, ::getpid(), value);
}

// `unmatched` is set when the seed and the chain are each whole but belong to two versions.
Result<RelayIdentity> read_identity_after_sweep(const fs::path& seed_path, bool& unmatched) {
  const std::string shown = seed_path.string();

  // 2. A missing seed is created (another process may win the race: that is fine).
  struct stat st {};
  if (::stat(seed_path.c_str(), &st) != 0) {
    std::error_code ec;
    fs::create_directories(identity_directory_of(seed_path), ec);
    if (ec) return fail(Error(os_error_text(ec)));
    RelaySeed seed = random_array<32>("OS randomness unavailable");
    auto written = write_relay_seed(seed_path, seed);
    sodium_memzero(seed.data(), seed.size());
    if (!written && written.error().errno_value != EEXIST) {
      return fail(Error(fmt::format("cannot create {}", shown), written.error().error));
    }
  }

  // 3-8. The seed file itself.
  auto file = open_nofollow(seed_path, false);
  if (!file) return fail(std::move(file).error());
  if (::fstat(file->get(), &st) != 0) return fail(Error(fmt::format("cannot stat {}", shown), os_error(errno)));
  if (!S_ISREG(st.st_mode)) return fail(Error(fmt::format("{} must be a regular file", shown)));
  if ((st.st_mode & 077) != 0) {
    return fail(Error(fmt::format("{} must be mode 0600 (it is {:o})", shown, st.st_mode & 0777)));
  }
  if (st.st_uid != ::geteuid()) {
    return fail(Error(fmt::format("{} must be owned by the service user (uid {}): it is owned by uid {}, the relay "
                                  "runs as uid {}",
                                  shown, ::geteuid(), st.st_uid, ::geteuid())));
  }
  ByteArray<kSeedBytes + 1> buffer{};
  std::size_t have = 0;
  while (have < buffer.size()) {
    const ssize_t n = ::read(file->get(), buffer.data() + have, buffer.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int saved = errno;
      sodium_memzero(buffer.data(), buffer.size());
      return fail(Error(fmt::format("cannot read {}", shown), os_error(saved)));
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  file->reset();
  if (have != kSeedBytes) {
    sodium_memzero(buffer.data(), buffer.size());
    return fail(Error(fmt::format("{} must hold exactly 32 bytes", shown)));
  }
  RelaySeed seed{};
  std::copy_n(buffer.begin(), kSeedBytes, seed.begin());
  sodium_memzero(buffer.data(), buffer.size());
  // 9.
  RelayIdentity identity(seed, {}, 0);
  sodium_memzero(seed.data(), seed.size());

  // 10-11. The chain, when there is one.
  const fs::path chain_path = chain_path_for(seed_path);
  auto text = read_chain_text(chain_path);
  if (!text) return fail(std::move(text).error());
  if (!*text) return identity;
  auto chain = read_verified_chain(**text);
  if (!chain) return fail(std::move(chain).error());
  if (!chain_ends_at(*chain, identity.public_key())) {
    unmatched = true;
    return fail(unmatched_chain_error(chain_path.string(), prev_chain_path_for(seed_path).string()));
  }
  if (chain->links.empty()) return identity;
  return RelayIdentity(identity.seed(), std::move(chain->links), chain->version);
}

}  // namespace

fs::path chain_path_for(const fs::path& seed_path) {
  fs::path out = seed_path;
  return out.replace_filename(kChainFileName);
}

fs::path prev_chain_path_for(const fs::path& seed_path) {
  fs::path out = seed_path;
  return out.replace_filename(kPrevChainFileName);
}

Status check_seed_path(const fs::path& seed_path) {
  if (contains_nul(seed_path.native())) {
    return fail(Error("relay_identity_path cannot be used", Error(std::string(kPathContainsNul))));
  }
  // The chain files lie next to the seed under these names: a seed by either name would be
  // replaced by the chain at the first rotation, or read as its own chain.
  const std::string name = seed_path.filename().string();
  if (name == kChainFileName || name == kPrevChainFileName) {
    return fail(Error("relay_identity_path cannot be used",
                      Error(fmt::format("{}: {} is the name of the rotation chain kept next to the seed; give the "
                                        "seed file another name, such as relay_identity.key",
                                        seed_path.string(), name))));
  }
  return {};
}

void sweep_seed_leftovers(const fs::path& seed_path) {
  const std::string seed_name = seed_path.filename().string();
  if (seed_name.empty()) return;
  const fs::path directory = identity_directory_of(seed_path);
  DIR* dir = ::opendir(directory.c_str());
  if (dir == nullptr) return;
  std::vector<std::string> names;
  while (dirent* entry = ::readdir(dir)) {
    if (is_leftover_name(entry->d_name, seed_name)) names.emplace_back(entry->d_name);
  }
  ::closedir(dir);
  const auto now = std::chrono::system_clock::now();
  for (const std::string& name : names) {
    const fs::path path = directory / name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const auto modified = std::chrono::system_clock::time_point(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
    if (modified >= now || now - modified <= kLeftoverMaxAge) continue;
    if (auto file = open_nofollow(path, true); file && is_only_name_of(file->get(), path)) {
      (void)erase_file_contents(std::move(file).value());
    }
    ::unlink(path.c_str());
  }
}

Result<RelayIdentity> read_relay_identity(const fs::path& seed_path) {
  MORVI_TRY(check_seed_path(seed_path));
  IdentityTaskLock reading = IdentityTaskLock::shared(seed_path);
  sweep_seed_leftovers(seed_path);
  bool unmatched = false;
  auto read = read_identity_after_sweep(seed_path, unmatched);
  if (read || !unmatched || !reading.busy()) return read;
  // Read while an identity command held the lock: a seed and a chain of two versions are that
  // command between its writes, not an interrupted rotation (its lock would have ended with
  // it). Restoring the previous chain now would cut the new key off its chain for good. Wait
  // for the command once more and read again under the lock.
  reading = IdentityTaskLock::shared_within(seed_path, kIdentityReadWait);
  if (reading.busy()) {
    return fail(Error(fmt::format(
        "another relay identity command is running in {} and has not finished writing the identity; try again "
        "once it has finished",
        identity_directory_of(seed_path).string())));
  }
  return read_identity_after_sweep(seed_path, unmatched);
}

Result<RelayIdentity> read_relay_identity(const fs::path& seed_path, const IdentityTaskLock& /*exclusive*/) {
  MORVI_TRY(check_seed_path(seed_path));
  sweep_seed_leftovers(seed_path);
  bool unmatched = false;
  return read_identity_after_sweep(seed_path, unmatched);
}

Result<fs::path> create_temp_sibling(const fs::path& target, ByteView bytes, mode_t mode) {
  const std::string file_name = target.filename().string();
  if (file_name.empty() || file_name == "." || file_name == "..") return fail(Error("path has no file name"));
  fs::path temp = target;
  temp.replace_filename(temp_sibling_name(file_name));
  FileHandle fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd.valid()) return fail(Error(fmt::format("cannot create {}", temp.string()), os_error(errno)));
  Status written = write_all_synced(fd.get(), bytes);
  fd.reset();
  if (!written) {
    ::unlink(temp.c_str());
    return fail(Error(fmt::format("cannot write {}", temp.string()), std::move(written).error()));
  }
  return temp;
}

Status sync_parent_dir(const fs::path& path) {
  const fs::path directory = identity_directory_of(path);
  FileHandle fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid() || ::fsync(fd.get()) != 0) {
    return fail(Error(fmt::format("cannot sync directory {}", directory.string()), os_error(errno)));
  }
  return {};
}

Status move_temp_over(const fs::path& temp, const fs::path& target) {
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    const int saved = errno;
    ::unlink(temp.c_str());
    return fail(Error(fmt::format("cannot replace {}", target.string()), os_error(saved)));
  }
  return {};
}

Status write_file_atomic(const fs::path& target, ByteView bytes, mode_t mode) {
  auto temp = create_temp_sibling(target, bytes, mode);
  if (!temp) return fail(std::move(temp).error());
  MORVI_TRY(move_temp_over(*temp, target));
  return sync_parent_dir(target);
}

Result<void, IoFailure> write_relay_seed(const fs::path& seed_path, const RelaySeed& seed) {
  auto temp = create_temp_sibling(seed_path, seed, 0600);
  if (!temp) return fail(IoFailure{std::move(temp).error(), 0});
  const int linked = ::link(temp->c_str(), seed_path.c_str());
  const int link_errno = linked == 0 ? 0 : errno;
  ::unlink(temp->c_str());
  if (linked != 0) return fail(IoFailure{os_error(link_errno), link_errno});
  Status synced = sync_parent_dir(seed_path);
  if (!synced) return fail(IoFailure{std::move(synced).error(), 0});
  return {};
}

Result<FileHandle> open_nofollow(const fs::path& path, bool writable) {
  auto fd = open_without_waiting(path.c_str(), (writable ? O_RDWR : O_RDONLY) | O_NOFOLLOW);
  if (!fd) {
    // O_NOFOLLOW reports a symbolic link in the last component as ELOOP; every other failure
    // (permission denied, say) is named as it is.
    const std::string shown = path.string();
    const std::string message = fd.error() == ELOOP ? fmt::format("cannot open {} (symlinks are refused)", shown)
                                                    : fmt::format("cannot open {}", shown);
    return fail(Error(message, os_error(fd.error())));
  }
  return std::move(fd).value();
}

Status erase_file_contents(FileHandle file) {
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return fail(os_error(errno));
  const std::uint8_t zeros[kEraseChunkBytes] = {};
  off_t offset = 0;
  while (offset < st.st_size) {
    const std::size_t chunk = static_cast<std::size_t>(std::min<off_t>(st.st_size - offset, kEraseChunkBytes));
    const ssize_t n = ::pwrite(file.get(), zeros, chunk, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error(errno));
    }
    offset += n;
  }
  if (::fsync(file.get()) != 0) return fail(os_error(errno));
  return {};
}

}  // namespace morvi::identity
