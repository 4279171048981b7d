// The example configurations shipped in config/: they load with the real reader; the
// annotated one sets every key the reader knows once its commented-out settings are switched
// on, and its active lines are the defaults it claims. "Every key" comes from the reader's
// own table, so a key added to the reader without an example line fails here.
#include <gtest/gtest.h>
#include <toml++/toml.h>

#include <algorithm>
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
