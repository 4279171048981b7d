#include "app/decoy_root_exposure.hpp"

#include <system_error>

#include <fmt/format.h>

#include "identity/relay_identity_files.hpp"

namespace morvi::app {
namespace {

namespace fs = std::filesystem;

// Links resolved as far as the path exists; a path that cannot be resolved is still
// compared in its absolute, normalised form.
fs::path canonical_as_far_as_possible(const fs::path& path) {
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  if (ec) absolute = path;
  fs::path resolved = fs::weakly_canonical(absolute, ec);
  if (ec) return absolute.lexically_normal();
  return resolved;
}

// Component-wise: "/srv/site2" does not lie in "/srv/site".
bool is_within(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

}  // namespace

std::vector<fs::path> relay_private_paths(const config::ServerConfig& config, const fs::path& config_file) {
  std::vector<fs::path> paths;
  const auto add = [&paths](const fs::path& path) { paths.push_back(canonical_as_far_as_possible(path)); };
  std::error_code ec;
  fs::path file = fs::absolute(config_file, ec);
  if (ec) file = config_file;
  add(file.parent_path());
  add(file);
  if (config.relay_identity_path) {
    const fs::path seed(*config.relay_identity_path);
    add(seed);
    add(identity::chain_path_for(seed));
    add(identity::prev_chain_path_for(seed));
  }
  if (config.acme.enabled) add(config.acme.cache_dir);
  if (config.offline_queue.persist_path) add(*config.offline_queue.persist_path);
  if (config.offline_queue.persist_key_path) add(*config.offline_queue.persist_key_path);
  if (config.tls && config.tls->key_path) add(*config.tls->key_path);
  return paths;
}

Status check_root_exposes_nothing(std::string_view configured_root, const fs::path& canonical_root,
                                  const std::vector<fs::path>& private_paths) {
  for (const fs::path& path : private_paths) {
    if (is_within(path, canonical_root)) {
      return fail(Error(fmt::format("[server.decoy] root {} must not contain {}", configured_root, path.string())));
    }
  }
  return {};
}

}  // namespace morvi::app
