/*
 * Names the site kinds and looks things up in the rendered files by linear scan.
 */
#include "decoy/decoy_site.hpp"

namespace morvi::decoy {

std::string_view kind_name(DecoySiteKind kind) {
  switch (kind) {
    case DecoySiteKind::Webmail: return "Webmail";
    case DecoySiteKind::Nas: return "Nas";
    case DecoySiteKind::Photos: return "Photos";
    case DecoySiteKind::Cloud: return "Cloud";
    case DecoySiteKind::Code: return "Code";
  }
  // Reached only by a value outside the enumerators, such as a cast 5.
  return "Webmail";
}

// The view points into `files`, which must outlive it.
std::optional<std::string_view> find_rendered_file(const std::array<DecoyFile, kDecoyFileCount>& files,
                                                   std::string_view name) {
  for (const auto& file : files) {
    if (file.name == name) return std::string_view(file.content);
  }
  return std::nullopt;
}

// "asset" would match too, hence the closing "/".
bool site_has_directory(const std::array<DecoyFile, kDecoyFileCount>& files, std::string_view prefix) {
  for (const auto& file : files) {
    if (file.name.starts_with(prefix)) return true;
  }
  return false;
}

}  // namespace morvi::decoy
