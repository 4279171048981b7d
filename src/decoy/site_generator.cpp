#include "decoy/site_generator.hpp"

#include <fmt/format.h>

#include "decoy/decoy_seed_stream.hpp"
#include "decoy/decoy_templates.hpp"
#include "decoy/fill_template.hpp"

namespace morvi::decoy {
namespace {

// A Code page must never show the relay's own version number.
constexpr std::string_view kForbiddenCodeVersion = "2.0.0";

std::string brand_letter(std::string_view brand) {
  if (brand.empty()) return {};
  // The first character: one code point, however many octets it takes.
  std::size_t len = 1;
  const auto lead = static_cast<unsigned char>(brand[0]);
  if (lead >= 0xF0) len = 4;
  else if (lead >= 0xE0) len = 3;
  else if (lead >= 0xC0) len = 2;
  std::string letter(brand.substr(0, len));
  if (letter.size() == 1 && letter[0] >= 'a' && letter[0] <= 'z') letter[0] = static_cast<char>(letter[0] - 'a' + 'A');
  return letter;
}

std::string trim_trailing_whitespace(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0 && (text[end - 1] == ' ' || text[end - 1] == '\n' || text[end - 1] == '\r' || text[end - 1] == '\t')) {
    --end;
  }
  return std::string(text.substr(0, end));
}

// Appends the extra keys of the kind, drawing from the stream as the kind requires.
void append_kind_extras(DecoySiteKind kind, DecoySeedStream& stream, FillList& fills) {
  switch (kind) {
    case DecoySiteKind::Nas: {
      const auto prefix = kNasModelPrefixes[stream.draw_mod(kNasModelPrefixes.size())];
      const auto number = 100 + stream.draw_mod(900);
      const auto suffix = kNasModelSuffixes[stream.draw_mod(kNasModelSuffixes.size())];
      const auto bays = kNasBays[stream.draw_mod(kNasBays.size())];
      const auto major = stream.draw_mod(4) | 4;
      const auto minor = stream.draw_mod(10);
      const auto patch = stream.draw_mod(10);
      const auto build = 10'000 + stream.draw_mod(90'000);
      fills.emplace_back("MODEL", fmt::format("{}{}{}", prefix, number, suffix));
      fills.emplace_back("BAYS", std::string(bays));
      fills.emplace_back("FIRMWARE", fmt::format("Firmware {}.{}.{}-{}", major, minor, patch, build));
      break;
    }
    case DecoySiteKind::Cloud:
      fills.emplace_back("FREE_GB", fmt::format("{}", kCloudFreeGigabytes[stream.draw_mod(kCloudFreeGigabytes.size())]));
      break;
    case DecoySiteKind::Code: {
      std::string version;
      do {
        const auto major = 1 + stream.draw_mod(3);
        const auto minor = stream.draw_mod(50);
        const auto patch = stream.draw_mod(10);
        version = fmt::format("v{}.{}.{}", major, minor, patch);
      } while (version.find(kForbiddenCodeVersion) != std::string::npos);
      fills.emplace_back("VERSION", std::move(version));
      break;
    }
    case DecoySiteKind::Webmail:
    case DecoySiteKind::Photos:
      break;
  }
}

}  // namespace

DecoySite render_decoy_site(const ByteArray<32>& seed) {
  DecoySeedStream stream(seed);
  const auto kind = static_cast<DecoySiteKind>(stream.draw_mod(kKindMaterials.size()));
  const KindMaterial& material = kKindMaterials[static_cast<std::size_t>(kind)];
  const std::string_view brand = material.brands[stream.draw_mod(material.brands.size())];
  const std::string_view tagline = material.taglines[stream.draw_mod(material.taglines.size())];
  const std::string_view accent = kAccentColours[stream.draw_mod(kAccentColours.size())];
  const std::string_view logo = kLogoTemplates[stream.draw_mod(kLogoTemplates.size())];
  const std::uint64_t year = kDecoyYearBase + stream.draw_mod(5);
  const std::string_view footer = kFooterTemplates[stream.draw_mod(kFooterTemplates.size())];
  const std::string_view robots_path = kRobotsPaths[stream.draw_mod(kRobotsPaths.size())];

  const std::string letter = brand_letter(brand);
  FillList fills;
  fills.reserve(11);
  fills.emplace_back("LOGIN_JS", trim_trailing_whitespace(kLoginScript));
  fills.emplace_back("BRAND", std::string(brand));
  fills.emplace_back("TAGLINE", std::string(tagline));
  fills.emplace_back("ACCENT", std::string(accent));
  fills.emplace_back("LOGO_SVG", fmt::format(fmt::runtime(logo), accent, kLogoFontList, letter));
  fills.emplace_back("LETTER", letter);
  fills.emplace_back("FOOTER", fmt::format(fmt::runtime(footer), year, brand));
  fills.emplace_back("DISALLOW", std::string(robots_path));
  append_kind_extras(kind, stream, fills);

  DecoySite site;
  site.kind = kind;
  site.mtime = kDecoyMtimeBase + stream.draw_mod(kDecoyMtimeSpan);
  std::string style(kBaseStyle);
  style.append(material.style_addition);
  const std::array<std::string, kDecoyFileCount> templates = {
      std::string(material.index_page), std::move(style), std::string(kFavicon), std::string(kNotFoundPage),
      std::string(kRobotsTemplate)};
  for (std::size_t i = 0; i < kDecoyFileCount; ++i) {
    site.files[i] = DecoyFile{kDecoyFileNames[i], fill_template(templates[i], fills)};
  }
  return site;
}

}  // namespace morvi::decoy
