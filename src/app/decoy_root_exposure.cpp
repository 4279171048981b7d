/*
 * Private paths are tested in list order against the canonical root, and the first one inside it
 * ends the check with an error quoting the configured text.
 */
#include "app/decoy_root_exposure.hpp"

#include <fmt/format.h>

namespace morvi::app {

Status check_root_exposes_nothing(std::string_view configured_root, const std::filesystem::path& canonical_root,
                                  const std::vector<std::filesystem::path>& private_paths) {
  for (const std::filesystem::path& path : private_paths) {
    if (path_lies_within(path, canonical_root)) {
      return fail(Error(fmt::format("[server.decoy] root {} must not contain {}", configured_root, path.string())));
    }
  }
  return {};
}

}  // namespace morvi::app
