// The example configurations shipped in config/: they load with the real reader; the
// annotated one sets every key the reader knows once its commented-out settings are switched
// on, and its active lines are the defaults it claims. "Every key" comes from the reader's
// own table, so a key added to the reader without an example line fails here.
#include <gtest/gtest.h>
#include <toml++/toml.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "config/config_keys.hpp"
#include "config/load_config.hpp"
#include "config/tls_mode.hpp"
#include "tests/support/test_paths.hpp"

namespace morvi::config {
namespace {

using namespace std::string_view_literals;

std::string read_source_file(const std::string& relative) {
  std::ifstream in(std::string(MORVI_SOURCE_DIR) + "/" + relative, std::ios::binary);
  EXPECT_TRUE(in) << relative;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Switches on every setting that the file shows commented out: a line of "#" directly
// followed by a key and its value, or by a table header. Explanations start "# ".
std::string switch_on_commented_settings(const std::string& text) {
  static const std::regex setting(R"(^#(\[server\.[a-z_]+\]|[a-z_0-9]+ = .*)$)");
  std::istringstream lines(text);
  std::string out;
  for (std::string line; std::getline(lines, line);) {
    std::smatch match;
    out += std::regex_match(line, match, setting) ? match[1].str() : line;
    out += '\n';
  }
  return out;
}

// The dotted paths of every key the [server] table of `text` sets, sub-tables included.
std::vector<std::string> keys_set_in(const std::string& text) {
  const toml::table root = toml::parse(text, "example"sv);
  std::vector<std::string> out;
  const toml::table* server = root["server"].as_table();
  if (server == nullptr) return out;
  for (const auto& [key, value] : *server) {
    const std::string name(key.str());
    if (const auto* table = value.as_table()) {
      for (const auto& [inner, unused] : *table) out.push_back(name + "." + std::string(inner.str()));
    } else {
      out.push_back(name);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string replace_placeholder(std::string text) {
  const std::string placeholder = "\"/CHANGE-ME\"";
  for (auto at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder)) {
    text.replace(at, placeholder.size(), "\"/relay-0b7a3c9d1e5f\"");
  }
  return text;
}

TEST(ExampleConfig, SwitchedOnItSetsEveryKeyTheReaderKnows) {
  const std::string all = switch_on_commented_settings(read_source_file("config/server.example.toml"));
  auto config = parse_server_config(all);
  ASSERT_TRUE(config) << config.error().message();
  std::vector<std::string> known = config_key_paths();
  std::sort(known.begin(), known.end());
  EXPECT_EQ(keys_set_in(all), known);
  // Every value is one the reader takes and the checks accept, the placeholder aside: a
  // static certificate, ACME off.
  config = parse_server_config(replace_placeholder(all));
  ASSERT_TRUE(config);
  ASSERT_TRUE(config->validate()) << config->validate().error().message();
  auto mode = validate_tls_settings(*config);
  ASSERT_TRUE(mode) << mode.error().message();
  EXPECT_TRUE(std::holds_alternative<TlsMode::Static>(mode->value));
  EXPECT_EQ(config_warnings(*config).size(), 1u);  // circuit_ttl_secs: ignored, and said so
}

// The file as shipped: the defaults it names, and a relay that refuses to start until the
// secret path is set.
TEST(ExampleConfig, AsShippedItHoldsTheDefaultsAndThePlaceholder) {
  auto config = parse_server_config(read_source_file("config/server.example.toml"));
  ASSERT_TRUE(config) << config.error().message();
  ServerConfig expected;
  expected.websocket_path = "/CHANGE-ME";
  EXPECT_TRUE(*config == expected);
  const Status valid = config->validate();
  ASSERT_FALSE(valid);
  EXPECT_TRUE(valid.error().message().starts_with("websocket_path still contains the template placeholder"))
      << valid.error().message();
}

// One integer setting of the annotated file: its dotted name, the line that sets it and the
// explanation above it.
struct IntegerSetting {
  std::string name;
  std::size_t line;
  std::string comment;
};

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) out += line + "\n";
  return out;
}

std::vector<IntegerSetting> integer_settings(const std::vector<std::string>& lines) {
  static const std::regex table(R"(^\[server\.([a-z_]+)\]$)");
  static const std::regex setting(R"(^([a-z_0-9]+) = -?[0-9]+$)");
  std::vector<IntegerSetting> out;
  std::string prefix;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::smatch match;
    if (std::regex_match(lines[i], match, table)) prefix = match[1].str() + ".";
    if (!std::regex_match(lines[i], match, setting)) continue;
    std::string comment;
    for (std::size_t j = i; j > 0 && lines[j - 1].starts_with("# "); --j) comment = lines[j - 1] + " " + comment;
    out.push_back({prefix + match[1].str(), i, comment});
  }
  return out;
}

// What the relay makes of `text` with one key changed: it starts, or refuses for that key (the
// value does not fit the key, or the first broken rule is the key's own), or refuses for
// another key's rule.
enum class Outcome { Starts, RefusedForKey, RefusedForAnother };

Outcome outcome_for(const std::string& text, const std::string& key) {
  auto config = parse_server_config(text);
  if (!config) return Outcome::RefusedForKey;  // only the changed value can fail to read
  std::string refusal;
  if (auto mode = validate_tls_settings(*config); !mode) {
    refusal = mode.error().message();
  } else if (Status valid = config->validate(); !valid) {
    refusal = valid.error().message();
  } else {
    return Outcome::Starts;
  }
  const bool own_rule = refusal.starts_with(key) && (refusal.size() == key.size() || refusal[key.size()] == ' ');
  return own_rule ? Outcome::RefusedForKey : Outcome::RefusedForAnother;
}

// A bound as the file states it: a number, or a [server] key whose value in `text` it is.
std::optional<std::int64_t> bound_value(const std::string& word, const std::string& text) {
  if (std::all_of(word.begin(), word.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::stoll(word);
  const toml::table root = toml::parse(text, "example"sv);
  return root["server"][word].value<std::int64_t>();
}

// Every integer key that the checks bound states its bounds in its explanation, written as
// "(A to B", "at least A" or "at most B" (A and B numbers or keys). A key counts as bounded
// when the relay refuses it, for its own rule, at 0 or at the largest TOML integer. A stated
// end is never refused for the key's own rule (another key's rule may object to it: the
// defaults of the other keys stay), and one past it is.
TEST(ExampleConfig, EveryBoundedKeyStatesTheBoundsTheChecksApply) {
  const std::string base =
      replace_placeholder(switch_on_commented_settings(read_source_file("config/server.example.toml")));
  const std::vector<std::string> lines = lines_of(base);
  static const std::regex range(R"(\(([a-z_0-9]+) to ([a-z_0-9]+))");
  static const std::regex at_least(R"(at least ([a-z_0-9]+))");
  static const std::regex at_most(R"(at most ([a-z_0-9]+))");
  std::size_t ends_checked = 0;
  for (const IntegerSetting& key : integer_settings(lines)) {
    SCOPED_TRACE(key.name + ": " + key.comment);
    ASSERT_EQ(outcome_for(base, key.name), Outcome::Starts);
    const std::string bare = key.name.substr(key.name.find('.') + 1);
    const auto outcome_at = [&](std::int64_t value) {
      std::vector<std::string> changed = lines;
      changed[key.line] = bare + " = " + std::to_string(value);
      return outcome_for(joined(changed), key.name);
    };
    const bool bounded = outcome_at(0) == Outcome::RefusedForKey ||
                         outcome_at(std::numeric_limits<std::int64_t>::max()) == Outcome::RefusedForKey;
    std::vector<std::pair<std::string, std::string>> stated;  // (lower, upper), empty where open
    std::smatch match;
    if (std::regex_search(key.comment, match, range)) stated.emplace_back(match[1], match[2]);
    if (std::regex_search(key.comment, match, at_least)) stated.emplace_back(match[1], "");
    if (std::regex_search(key.comment, match, at_most)) stated.emplace_back("", match[1]);
    EXPECT_EQ(bounded, !stated.empty()) << (bounded ? "the checks bound it, but its range is not stated"
                                                    : "a range is stated, but the checks take anything");
    for (const auto& [lower, upper] : stated) {
      if (!lower.empty()) {
        const auto end = bound_value(lower, base);
        ASSERT_TRUE(end) << lower;
        EXPECT_NE(outcome_at(*end), Outcome::RefusedForKey) << "its stated lower end " << *end << " is refused";
        if (*end > 0) {
          EXPECT_EQ(outcome_at(*end - 1), Outcome::RefusedForKey) << *end - 1 << " is taken";
        }
        ++ends_checked;
      }
      if (!upper.empty()) {
        const auto end = bound_value(upper, base);
        ASSERT_TRUE(end) << upper;
        EXPECT_NE(outcome_at(*end), Outcome::RefusedForKey) << "its stated upper end " << *end << " is refused";
        EXPECT_EQ(outcome_at(*end + 1), Outcome::RefusedForKey) << *end + 1 << " is taken";
        ++ends_checked;
      }
    }
  }
  EXPECT_GT(ends_checked, 20u);
}

// The front-end example the proxy_protocol messages point at passes every check once its
// placeholder is replaced.
TEST(ExampleConfig, BehindAProxyExamplePassesTheChecks) {
  auto config = parse_server_config(replace_placeholder(read_source_file("config/server-behind-proxy.toml")));
  ASSERT_TRUE(config) << config.error().message();
  EXPECT_TRUE(config->proxy_protocol);
  ASSERT_TRUE(config->validate()) << config->validate().error().message();
  EXPECT_TRUE(validate_tls_settings(*config));
}

}  // namespace
}  // namespace morvi::config
