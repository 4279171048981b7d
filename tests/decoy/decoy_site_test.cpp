// The generated site: draws against the independent oracle in fixtures/decoy_draws.py, the
// filled templates, and the small helpers around them.

#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/hex.hpp"
#include "decoy/decoy_site.hpp"
#include "decoy/fill_template.hpp"
#include "decoy/normalize_host.hpp"
#include "decoy/serve_with_ranges.hpp"
#include "decoy/site_generator.hpp"
#include "tests/support/test_paths.hpp"

namespace morvi::decoy {
namespace {

// Blank lines and lines that start with "#" carry no row. An empty field in the middle of a line
// is kept, but getline yields nothing after a final tab, so "a\t\tb" gives three fields and
// "a\tb\t" gives two. A missing fixture records a failure and returns no rows, which makes the
// callers' loops run zero times.
std::vector<std::vector<std::string>> read_tsv(const std::string& name) {
  std::ifstream in(std::string(MORVI_TEST_DATA) + "/decoy/" + name);
  EXPECT_TRUE(in.good()) << name;
  std::vector<std::vector<std::string>> rows;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> fields;
    std::stringstream stream(line);
    std::string field;
    while (std::getline(stream, field, '\t')) fields.push_back(field);
    rows.push_back(fields);
  }
  return rows;
}

// Malformed hex, or hex that is not 32 octets long, is recorded as a failure without stopping the
// test; the zero seed returned then merely lets the caller go on.
ByteArray<32> seed_from_hex(const std::string& hex) {
  const auto seed = from_hex_fixed<32>(hex);
  EXPECT_TRUE(seed.has_value()) << hex;
  return seed.value_or(ByteArray<32>{});
}

std::size_t count(std::string_view text, std::string_view needle) {
  std::size_t n = 0;
  // The search resumes one character after the last match's start, not after its end, so
  // overlapping matches count: "aa" occurs twice in "aaa".
  for (std::size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// The returned reference points into the site, which has to outlive it. For an unknown name the
// static empty string keeps the reference valid. A later "must not contain" check would pass on
// that empty string, so the failure is recorded here.
const std::string& file(const DecoySite& site, std::string_view name) {
  for (const auto& f : site.files) {
    if (f.name == name) return f.content;
  }
  static const std::string none;
  ADD_FAILURE() << "no file " << name;
  return none;
}

// Every choice of the generator equals the oracle's, for fixed seeds, seeds derived from
// host names, one seed of each kind and a Code seed whose first version attempt is refused.
TEST(DecoySiteGenerator, DrawsMatchIndependentOracle) {
  const auto rows = read_tsv("draws.tsv");
  // Without a minimum, an empty or truncated fixture would let the loop below pass with little or
  // nothing compared.
  ASSERT_GE(rows.size(), 8u);
  std::set<std::string> kinds;
  bool saw_retry = false;
  for (const auto& row : rows) {
    // Columns 0 to 10 are read by index for each kind; whatever follows from column 11 on depends
    // on the kind.
    ASSERT_GE(row.size(), 11u);
    SCOPED_TRACE(row[0]);
    const DecoySite site = render_decoy_site(seed_from_hex(row[0]));
    const std::string& index = file(site, "index.html");
    EXPECT_EQ(kind_name(site.kind), row[1]);
    kinds.insert(row[1]);
    EXPECT_NE(index.find("<h1>" + row[2] + "</h1>"), std::string::npos);
    // The Cloud page continues the same paragraph with a sentence about free storage, so the
    // tagline is not followed directly by the closing tag there. KindPagesRepeatTheirExtras checks
    // that longer text.
    if (row[1] != "Cloud") {
      EXPECT_NE(index.find(">" + row[3] + "</p>"), std::string::npos);
    }
    EXPECT_NE(file(site, "assets/style.css").find("--accent:" + row[4] + ";"), std::string::npos);
    EXPECT_NE(file(site, "favicon.svg").find("fill=\"" + row[4] + "\""), std::string::npos);
    // Column 6 holds the footer text to look for; the year in column 5 serves only the failure
    // message.
    EXPECT_NE(index.find(row[6]), std::string::npos) << "footer with year " << row[5];
    EXPECT_EQ(std::to_string(site.mtime), row[7]);
    // The expected robots.txt is stored as hex because its line breaks would otherwise split the
    // row in read_tsv.
    const auto robots = from_hex(row[8]);
    ASSERT_TRUE(robots.has_value());
    EXPECT_EQ(file(site, "robots.txt"), std::string(robots->begin(), robots->end()));
    // Both inputs of the tag, the modification time and the size of robots.txt, were compared just
    // above, so a mismatch here alone points to make_etag.
    EXPECT_EQ(make_etag(static_cast<std::int64_t>(site.mtime), file(site, "robots.txt").size()), row[9]);
    // A row with exactly 11 columns has no extras and skips this loop.
    for (std::size_t i = 11; i < row.size(); ++i) EXPECT_NE(index.find(row[i]), std::string::npos) << row[i];
    // A value other than "0" in column 10 marks a seed whose version draw was repeated. The
    // refused version must then be absent from the page, not merely joined by the accepted one.
    if (row[10] != "0") {
      saw_retry = true;
      EXPECT_EQ(index.find("v2.0.0"), std::string::npos);
    }
  }
  // The set collapses repeated kinds, so this holds only if the fixture covers five different
  // ones. Together with the retry flag it keeps the fixture from losing a case unnoticed.
  EXPECT_EQ(kinds.size(), 5u);
  EXPECT_TRUE(saw_retry);
}

TEST(DecoySiteGenerator, HostNamesNormalizeLikeTheOracle) {
  // The raw host is hex so that it can hold white space and control characters that a
  // tab-separated line could not carry. The expected name may be empty, which read_tsv preserves
  // because a third column follows it.
  for (const auto& row : read_tsv("hosts.tsv")) {
    ASSERT_EQ(row.size(), 3u);
    const auto raw = from_hex(row[0]);
    ASSERT_TRUE(raw.has_value());
    EXPECT_EQ(normalize_host(std::string(raw->begin(), raw->end())), row[1]);
  }
}

TEST(DecoySiteGenerator, RenderingIsDeterministicAndFilesComeInFixedOrder) {
  const auto seed = seed_from_hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  const DecoySite a = render_decoy_site(seed);
  const DecoySite b = render_decoy_site(seed);
  EXPECT_EQ(a.mtime, b.mtime);
  EXPECT_EQ(a.kind, b.kind);
  // Position is part of the contract: file i has to carry name i of the fixed list, and the two
  // renderings are compared index by index, not looked up by name.
  for (std::size_t i = 0; i < kDecoyFileCount; ++i) {
    EXPECT_EQ(a.files[i].name, kDecoyFileNames[i]);
    EXPECT_EQ(a.files[i].content, b.files[i].content);
  }
}

// The pages must pass for a real, self-contained sign-in page: no placeholder left, nothing
// loaded from elsewhere, and a form that never sends anything.
TEST(DecoySiteGenerator, EveryKindFillsEveryPlaceholderAndStaysSelfContained) {
  for (const auto& row : read_tsv("draws.tsv")) {
    SCOPED_TRACE(row[1]);
    const DecoySite site = render_decoy_site(seed_from_hex(row[0]));
    for (const auto& f : site.files) {
      EXPECT_EQ(f.content.find("{{"), std::string::npos) << f.name;
      if (!f.name.ends_with(".css")) {  // CSS legitimately closes nested rules with "}}"
        EXPECT_EQ(f.content.find("}}"), std::string::npos) << f.name;
      }
      EXPECT_EQ(f.content.find("https://"), std::string::npos) << f.name;
      EXPECT_EQ(f.content.find("//fonts"), std::string::npos) << f.name;
    }
    const std::string& index = file(site, "index.html");
    EXPECT_TRUE(index.starts_with("<!DOCTYPE html>\n<html lang=\"en\">\n"));
    EXPECT_TRUE(index.ends_with("</html>\n"));
    EXPECT_EQ(count(index, "<form id=\"login-form\""), 1u);
    EXPECT_NE(index.find("onsubmit=\"return false;\""), std::string::npos);
    // A form without an action would still submit to its own address; the onsubmit handler above
    // is what cancels that, so the two checks belong together.
    EXPECT_EQ(index.find("action="), std::string::npos);
    EXPECT_EQ(index.find("fetch("), std::string::npos);
    EXPECT_NE(index.find("Incorrect username or password."), std::string::npos);
    EXPECT_NE(index.find("Signing in..."), std::string::npos);
    // The script sits on a line of its own, without the template's trailing line break.
    EXPECT_NE(index.find("})();\n</script>\n</body>"), std::string::npos);
    EXPECT_EQ(index.find("src="), std::string::npos);
    EXPECT_EQ(count(index, "href=\"/"), 2u);  // the favicon and the style sheet only
    // The class is the kind in lower case, so "Code" expects class "code". The cast to unsigned
    // char is needed because std::tolower is undefined for negative values other than EOF.
    EXPECT_NE(index.find("<body class=\"" + [&] {
      std::string lower = row[1];
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return lower;
    }() + "\">"), std::string::npos);
    const std::string& not_found = file(site, "404.html");
    EXPECT_NE(not_found.find("<title>Page not found - " + row[2] + "</title>"), std::string::npos);
    EXPECT_EQ(not_found.find("<script"), std::string::npos);
    EXPECT_TRUE(file(site, "favicon.svg").starts_with("<svg xmlns=\"http://www.w3.org/2000/svg\""));
  }
}

TEST(DecoySiteGenerator, KindPagesRepeatTheirExtras) {
  for (const auto& row : read_tsv("draws.tsv")) {
    const DecoySite site = render_decoy_site(seed_from_hex(row[0]));
    const std::string& index = file(site, "index.html");
    // Columns from 11 on mean something different for each kind, so the kind is tested before they
    // are read. Kinds without a branch have nothing checked here.
    if (row[1] == "Nas") {
      // The counts are exact over the whole page, so adding the model or firmware anywhere else in
      // the template means changing these numbers.
      EXPECT_EQ(count(index, row[11]), 3u) << "model in title, table and footer";
      EXPECT_EQ(count(index, row[13]), 2u) << "firmware in table and footer";
      EXPECT_NE(index.find("<td>" + row[12] + " NAS</td>"), std::string::npos);
    } else if (row[1] == "Code") {
      // A lower bound suffices here, as the name may turn up in further places on the page.
      EXPECT_GE(count(index, row[2]), 3u);
      EXPECT_NE(index.find("<title>Sign in - " + row[2] + "</title>"), std::string::npos);
      EXPECT_NE(index.find(row[6] + " &middot; " + row[11]), std::string::npos);
    } else if (row[1] == "Cloud") {
      EXPECT_NE(index.find(row[3] + " New accounts start with " + row[11] + " GB of free storage."),
                std::string::npos);
    }
  }
}

TEST(FillTemplate, ReplacesInListOrderAndLeavesUnknownKeys) {
  // Each pair makes one pass over the whole text. A turns the input into
  // "x{{B}}-x{{B}}-{{B}}-{{D}}", B then fills its own key and the two that A brought in, and C
  // finds nothing. Swapping A and B would leave "{{B}}" in the result.
  const FillList fills = {{"A", "x{{B}}"}, {"B", "y"}, {"C", "z"}};
  EXPECT_EQ(fill_template("{{A}}-{{A}}-{{B}}-{{D}}", fills), "xy-xy-y-{{D}}");
  // A value inserted by a later pair is not searched by the earlier ones.
  EXPECT_EQ(fill_template("{{B}}", {{"A", "1"}, {"B", "{{A}}"}}), "{{A}}");
  // The key matches from the second brace on: "{" stays in front, "{{A}}" becomes "B" and the last
  // two braces remain.
  EXPECT_EQ(fill_template("{{{A}}}}", {{"A", "B"}}), "{B}}");
}

TEST(FindRenderedFile, NamesMatchExactly) {
  // Any seed will do, because the file names are the same for all of them.
  const DecoySite site = render_decoy_site(ByteArray<32>{});
  EXPECT_TRUE(find_rendered_file(site.files, "assets/style.css").has_value());
  EXPECT_TRUE(find_rendered_file(site.files, "404.html").has_value());
  EXPECT_FALSE(find_rendered_file(site.files, "Assets/style.css").has_value());
  EXPECT_FALSE(find_rendered_file(site.files, "/index.html").has_value());
  EXPECT_FALSE(find_rendered_file(site.files, "assets").has_value());
  // The directory is passed with its trailing slash. Adding a slash to a file's name does not turn
  // it into a directory.
  EXPECT_TRUE(site_has_directory(site.files, "assets/"));
  EXPECT_FALSE(site_has_directory(site.files, "index.html/"));
}

TEST(NormalizeHost, TrimsLowercasesAndDropsTrailingDots) {
  // Trimming covers Unicode blanks such as the no-break space and the em space, and it has to come
  // before the dots: in the second case the dot is not last until the em space is gone. Input made
  // of blanks or dots alone ends up empty.
  const std::pair<std::string, std::string> cases[] = {
      {"  Relay.EXAMPLE.com...", "relay.example.com"},
      {"\u00a0host.\u2003", "host"},
      {"....", ""},
      {" \t\n", ""},
      {"", ""},
      {"ÄBC.Example", "Äbc.example"},  // only ASCII letters change
      {"a.b.", "a.b"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_host(in), out) << in;
}

}  // namespace
}  // namespace morvi::decoy
