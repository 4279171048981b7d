#pragma once
// The generated decoy site: five files rendered once at start-up, shared read-only by every
// connection that gets the decoy.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace morvi::decoy {

// The draw order of the generator fixes these values.
enum class DecoySiteKind : std::uint8_t { Webmail = 0, Nas = 1, Photos = 2, Cloud = 3, Code = 4 };

// The variant name ("Webmail", "Nas", "Photos", "Cloud", "Code").
std::string_view kind_name(DecoySiteKind kind);

struct DecoyFile {
  std::string_view name;  // a fixed text; "assets/style.css" holds one sub-directory level
  std::string content;
};

inline constexpr std::size_t kDecoyFileCount = 5;
// The order of DecoySite::files.
inline constexpr std::array<std::string_view, kDecoyFileCount> kDecoyFileNames = {
    "index.html", "assets/style.css", "favicon.svg", "404.html", "robots.txt"};

struct DecoySite {
  std::array<DecoyFile, kDecoyFileCount> files;
  std::uint64_t mtime = 0;  // Unix seconds reported for every file
  DecoySiteKind kind = DecoySiteKind::Webmail;
};

// The content of the file whose name equals `name` exactly (case matters, no leading "/").
std::optional<std::string_view> find_rendered_file(const std::array<DecoyFile, kDecoyFileCount>& files,
                                                   std::string_view name);

// True when some file name starts with `prefix` (callers pass a directory name plus "/").
bool site_has_directory(const std::array<DecoyFile, kDecoyFileCount>& files, std::string_view prefix);

}  // namespace morvi::decoy
