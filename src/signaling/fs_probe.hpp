#pragma once
// The three questions the queue-key checks ask the operating system, behind an interface so
// that tests can answer them without a memory file system, a second device or another user.
// Start-up hands the real probe (OsFsProbe, stateless) to build_server_state.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>

#include "base/os_error.hpp"
#include "base/result.hpp"

namespace morvi::signaling {

class FsProbe {
 public:
  virtual ~FsProbe() = default;
  // False when the file system holding `path` lives in memory (tmpfs or ramfs; mfs or
  // tmpfs on macOS), true otherwise. "path contains NUL" for such a path; the statfs error
  // otherwise.
  virtual Result<bool> is_persistent_filesystem(const std::filesystem::path& path) const = 0;
  // The device id of the file system holding `path` (stat), or the operating-system error.
  virtual Result<std::uint64_t> metadata(const std::filesystem::path& path) const = 0;
  virtual uid_t effective_uid() const = 0;
};

class OsFsProbe final : public FsProbe {
 public:
  Result<bool> is_persistent_filesystem(const std::filesystem::path& path) const override;
  Result<std::uint64_t> metadata(const std::filesystem::path& path) const override;
  uid_t effective_uid() const override;
};

}  // namespace morvi::signaling
