#pragma once
// Opening files of the decoy root without ever leaving it. Every lookup starts at a
// descriptor of the root and is resolved in one go by the kernel (openat2 with
// RESOLVE_BENEATH): links are followed while they stay inside the root, and a path that
// would leave it fails. Checking a resolved path and then opening it again by name would
// leave a window in which a directory on the path is swapped for a link out of the root.
//
// The kernel refuses absolute links outright under RESOLVE_BENEATH, yet a link that names a
// file of the root by its absolute path stays inside and is served. Such paths, and kernels
// without openat2, take a walk of our own: one component at a time, each opened without
// following links relative to a directory already open, link targets read from the link's
// own descriptor, ".." taken back along the directories walked. Nothing outside the root is
// ever opened, looked at or reported.
//
// Blocking: these are file-system calls; run them on the blocking pool.

#include <filesystem>
#include <string_view>
#include <system_error>

#include "base/result.hpp"
#include "base/unique_fd.hpp"

namespace morvi::decoy {

// Links followed in one lookup before it fails with ELOOP, as the kernel allows.
inline constexpr int kMaxLinksFollowed = 40;

// The root directory itself, opened for lookups only (O_PATH).
Result<UniqueFd, std::error_code> open_root_directory(const std::filesystem::path& root);

// Opens `relative` (components joined by "/") below `root_fd`, whose canonical absolute path
// is `root_path`, with `flags` (O_CLOEXEC is added). Fails with the operating-system error:
// EXDEV for a path that leads out of the root, ELOOP for too many links, ENOENT, ENOTDIR,
// EACCES and so on.
Result<UniqueFd, std::error_code> open_beneath(int root_fd, std::string_view root_path, std::string_view relative,
                                               int flags);

// The walk alone, as open_beneath takes it when the kernel cannot resolve the path itself.
Result<UniqueFd, std::error_code> open_beneath_by_steps(int root_fd, std::string_view root_path,
                                                        std::string_view relative, int flags);

}  // namespace morvi::decoy
