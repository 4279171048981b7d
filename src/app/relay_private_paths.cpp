/*
 * Builds lists of paths in one canonical form, so that another path can be compared with them.
 * queue_guarded_files and relay_private_paths both start from relay_own_files and add their own
 * entries. path_lies_within compares components only and never looks at the disk, so its arguments
 * need that same form.
 */
#include "app/relay_private_paths.hpp"

#include <system_error>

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

fs::path absolute_config_file(const fs::path& config_file) {
  std::error_code ec;
  fs::path file = fs::absolute(config_file, ec);
  if (ec) return config_file;
  return file;
}

}  // namespace

std::vector<fs::path> relay_own_files(const config::ServerConfig& config, const fs::path& config_file) {
  std::vector<fs::path> paths;
  const auto add = [&paths](const fs::path& path) { paths.push_back(canonical_as_far_as_possible(path)); };
  add(absolute_config_file(config_file));
  if (config.relay_identity_path) {
    const fs::path seed(*config.relay_identity_path);
    add(seed);
    add(identity::chain_path_for(seed));
    add(identity::prev_chain_path_for(seed));
  }
  // A directory, not a file: used as the root in path_lies_within, it covers whatever is inside.
  if (config.acme.enabled) add(config.acme.cache_dir);
  if (config.tls && config.tls->key_path) add(*config.tls->key_path);
  return paths;
}

std::vector<fs::path> queue_guarded_files(const config::ServerConfig& config, const fs::path& config_file) {
  std::vector<fs::path> paths = relay_own_files(config, config_file);
  if (config.tls && config.tls->cert_path) paths.push_back(canonical_as_far_as_possible(*config.tls->cert_path));
  return paths;
}

std::vector<fs::path> relay_private_paths(const config::ServerConfig& config, const fs::path& config_file) {
  // The absolute form comes first because a bare "relay.toml" has an empty parent. If the file is
  // a link, this is the link's directory; relay_own_files adds where it leads.
  std::vector<fs::path> paths{canonical_as_far_as_possible(absolute_config_file(config_file).parent_path())};
  for (fs::path& path : relay_own_files(config, config_file)) paths.push_back(std::move(path));
  if (config.offline_queue.persist_path) {
    paths.push_back(canonical_as_far_as_possible(*config.offline_queue.persist_path));
  }
  if (config.offline_queue.persist_key_path) {
    paths.push_back(canonical_as_far_as_possible(*config.offline_queue.persist_key_path));
  }
  return paths;
}

// Walks both paths in step: "/srv/site/a" matches the root "/srv/site" at "/", "srv" and "site",
// so it lies within; "/srv" runs out at "site", so it does not.
bool path_lies_within(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

}  // namespace morvi::app
