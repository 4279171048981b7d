#pragma once
// Putting the generated site on disk (the --render-decoy command), so an operator can serve
// it from another web server or inspect it.

#include <filesystem>
#include <string_view>
#include <system_error>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "base/result.hpp"
#include "decoy/decoy_site.hpp"

namespace morvi::decoy {

// The marker that allows a later render into a non-empty directory.
inline constexpr std::string_view kRenderedMarkerName = ".decoy-rendered";
inline constexpr std::string_view kRenderedMarkerContent = "1\n";

// Writes `directory`/`name` atomically: a temporary sibling "." + name + ".tmp" + pid is
// created new (0666 before the umask; a stale one of the same name is removed first),
// written whole, flushed to stable storage and renamed over the target. On failure the
// temporary is removed and the target keeps its old content; the error of the failed step
// is returned. `name` is one path component; `directory` must exist. The directory itself
// is not synced.
Result<void, std::error_code> write_rendered_file(const std::filesystem::path& directory, std::string_view name,
                                                  ByteView content);

// The --render-decoy target checks and writes: refuses a symbolic link ("{} is a symlink;
// give the real directory"), a non-directory ("{} is not a directory"), or a non-empty
// directory without a regular marker file ("{} is not empty and was not rendered by
// --render-decoy; refusing to touch it"); creates a missing directory with its parents;
// writes the marker, then the five files, creating sub-directories one level at a time and
// refusing any existing level that is not a plain directory ("{} is not a plain directory
// (symlinks are not followed)"). Messages name `directory` as given. A failure part-way
// leaves what was written. The caller wraps the error with render_decoy_error.
Status write_decoy_site_to_directory(const std::filesystem::path& directory, const DecoySite& site);

// "--render-decoy failed: {}" with the error's text.
Error render_decoy_error(const Error& error);

}  // namespace morvi::decoy
