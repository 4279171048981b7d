/*
 * Answers the queue-key checks with direct system calls: statfs for the kind of file system, stat
 * for its device, geteuid for the user. Nothing is cached, so each call sees the present state.
 */
#include "signaling/fs_probe.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#if defined(__APPLE__)
#include <sys/mount.h>
#include <sys/param.h>

#include <cstring>
#else
#include <sys/vfs.h>
#endif

#include "base/os_error.hpp"

namespace morvi::signaling {
namespace {

#if !defined(__APPLE__)
// statfs f_type of the two memory file systems of Linux.
constexpr std::uint32_t kTmpfsMagic = 0x01021994;
// The top bit is set here, so a signed 32-bit f_type holding this value is negative; widened to 64
// bits it would not match.
constexpr std::uint32_t kRamfsMagic = 0x858458f6;
#endif

bool holds_nul(const std::filesystem::path& path) { return contains_nul(path.native()); }

}  // namespace

Result<bool> OsFsProbe::is_persistent_filesystem(const std::filesystem::path& path) const {
  // c_str() ends at the first NUL for the system call: "/a\0b" would be probed as "/a".
  if (holds_nul(path)) return fail(Error(std::string(kPathContainsNul)));
  struct statfs info {};
  if (::statfs(path.c_str(), &info) != 0) return fail(os_error(errno));
#if defined(__APPLE__)
  const bool in_memory = std::strcmp(info.f_fstypename, "mfs") == 0 || std::strcmp(info.f_fstypename, "tmpfs") == 0;
#else
  // Compared at 32 bits: f_type is a signed word whose width differs between ABIs.
  const auto type = static_cast<std::uint32_t>(info.f_type);
  const bool in_memory = type == kTmpfsMagic || type == kRamfsMagic;
#endif
  return !in_memory;
}

Result<std::uint64_t> OsFsProbe::metadata(const std::filesystem::path& path) const {
  if (holds_nul(path)) return fail(Error(std::string(kPathContainsNul)));
  struct stat st {};
  // stat follows symbolic links, so the device is that of the link's target.
  if (::stat(path.c_str(), &st) != 0) return fail(os_error(errno));
  return static_cast<std::uint64_t>(st.st_dev);
}

uid_t OsFsProbe::effective_uid() const { return ::geteuid(); }

}  // namespace morvi::signaling
