#pragma once
// The fixed material of the generated decoy site: the lists the generator draws from and
// the page, style and script templates it fills. All of it is compiled in; nothing is read
// from disk, so a relay's site depends on its seed alone.

#include <array>
#include <cstdint>
#include <string_view>

namespace morvi::decoy {

// Everything that differs between the five kinds of site.
struct KindMaterial {
  std::array<std::string_view, 12> brands;
  std::array<std::string_view, 5> taglines;
  std::string_view index_page;
  std::string_view style_addition;
};

// Indexed by the kind's value (0 Webmail, 1 Nas, 2 Photos, 3 Cloud, 4 Code).
extern const std::array<KindMaterial, 5> kKindMaterials;

extern const std::array<std::string_view, 14> kAccentColours;
extern const std::array<std::string_view, 4> kRobotsPaths;
// Positional: {0} year, {1} brand.
extern const std::array<std::string_view, 3> kFooterTemplates;
// Positional: {0} accent, {1} font list, {2} letter.
extern const std::array<std::string_view, 4> kLogoTemplates;
inline constexpr std::string_view kLogoFontList = "-apple-system,Segoe UI,Helvetica,Arial,sans-serif";

extern const std::array<std::string_view, 5> kNasModelPrefixes;
extern const std::array<std::string_view, 5> kNasModelSuffixes;
extern const std::array<std::string_view, 4> kNasBays;
extern const std::array<std::uint32_t, 4> kCloudFreeGigabytes;

extern const std::string_view kBaseStyle;
extern const std::string_view kNotFoundPage;
extern const std::string_view kFavicon;
extern const std::string_view kRobotsTemplate;
// Ends with a line break; the generator strips trailing white space before use.
extern const std::string_view kLoginScript;

}  // namespace morvi::decoy
