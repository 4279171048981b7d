// Reading configuration files: defaults, the [server] merge, every refusal text with its key
// path, the syntax-error display, and the file-size cap.
#include "config/load_config.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>
#include <sys/stat.h>

#include "tests/support/fifo_wait_guard.hpp"
#include "tests/support/temp_dir.hpp"

namespace morvi::config {
namespace {

namespace fs = std::filesystem;

// Gives each test a temporary directory of its own, as googletest builds a new fixture object per
// test. Files are named by the string that write returns, the same text the error messages are
// expected to contain.
class ConfigFiles : public ::testing::Test {
 protected:
  std::string write(const std::string& name, const std::string& bytes) { return temp_.write(name, bytes).string(); }

  // Must stay declared before dir_, whose initialiser calls temp_.path(): members are initialised
  // in declaration order.
  const testing_support::TempDir temp_{"morvi-config-test-"};
  const fs::path dir_ = temp_.path();
};

// Returns the refusal's message without its causes. If the text is accepted after all, the failure
// is recorded and an empty string returned, so the caller's comparison fails too instead of
// reading the error of a successful result.
std::string parse_error(std::string_view text) {
  const auto config = parse_server_config(text);
  EXPECT_FALSE(config.ok()) << text;
  return config.ok() ? std::string() : config.error().message();
}

// The counterpart of parse_error: an unexpected refusal is recorded with its message, and a
// default ServerConfig keeps the caller running. Checks against default values would then still
// pass, so the failure recorded here is the one that counts.
ServerConfig parse_ok(std::string_view text) {
  auto config = parse_server_config(text);
  EXPECT_TRUE(config.ok()) << text << "\n" << (config.ok() ? "" : config.error().message());
  return config.ok() ? *config : ServerConfig{};
}

// Spells out every value instead of comparing with ServerConfig{}, so a changed default has to be
// changed here as well.
TEST(ConfigDefaults, EmptyFileGivesEveryDefault) {
  const ServerConfig c = parse_ok("");
  EXPECT_EQ(c.bind_addr.to_string(), "0.0.0.0:8443");
  EXPECT_EQ(c.max_connections, 10000u);
  EXPECT_EQ(c.rate_limit_bps, 1048576u);
  // Unset optional settings stay empty and do not become 0. The difference matters for this key,
  // because a written 0 counts as present and brings a warning.
  EXPECT_FALSE(c.circuit_ttl_secs);
  EXPECT_EQ(c.connection_timeout_secs, 300u);
  EXPECT_EQ(c.max_connections_per_ip, 64u);
  // 4194304 is 4 * 1024 * 1024, thus 4 MiB.
  EXPECT_EQ(c.max_message_bytes, 4194304u);
  EXPECT_EQ(c.max_connections_per_ipv6_48, 256u);
  EXPECT_EQ(c.identification_timeout_secs, 15u);
  EXPECT_EQ(c.max_pending_circuit_targets, 18000u);
  EXPECT_EQ(c.max_circuits_per_connection, 256u);
  EXPECT_EQ(c.max_circuits, 200000u);
  EXPECT_EQ(c.max_pending_per_connection, 32u);
  EXPECT_EQ(c.max_pending_per_source, 1024u);
  EXPECT_FALSE(c.max_pending_blind_per_connection);
  EXPECT_FALSE(c.max_pending_blind_per_source);
  EXPECT_EQ(c.blind_ask_burst, 64u);
  EXPECT_EQ(c.blind_ask_refill_per_sec, 8u);
  EXPECT_EQ(c.pending_identity_reserve_percent, 25u);
  EXPECT_FALSE(c.max_circuits_per_source);
  EXPECT_FALSE(c.proxy_protocol);
  EXPECT_FALSE(c.trusted_proxy);
  // 268435456 bytes are 256 MiB and the next line's 16777216 are 16 MiB, so the total holds 16
  // recipients that have each reached their own limit.
  EXPECT_EQ(c.offline_queue_max_total_bytes, 268435456u);
  EXPECT_EQ(c.offline_queue_max_bytes_per_recipient, 16777216u);
  // 1 GiB here, and half of that, 512 MiB, for buffer_budget_bytes below.
  EXPECT_EQ(c.outbound_budget_bytes, 1073741824u);
  EXPECT_EQ(c.buffer_budget_bytes, 536870912u);
  EXPECT_EQ(c.websocket_path, "/");
  EXPECT_FALSE(c.public_port);
  // The tls table is optional as a whole and absent here, whereas acme, logging, metrics and decoy
  // exist with defaults even when the file does not mention them.
  EXPECT_FALSE(c.tls);
  EXPECT_FALSE(c.acme.enabled);
  EXPECT_TRUE(c.acme.domains.empty());
  EXPECT_TRUE(c.acme.contacts.empty());
  EXPECT_EQ(c.acme.cache_dir, "/var/lib/morvi/acme");
  EXPECT_FALSE(c.acme.staging);
  EXPECT_EQ(c.tls_handshake_timeout_secs, 10u);
  EXPECT_FALSE(c.redis_url);
  EXPECT_FALSE(c.message_queue_persist_path);
  // 259200 seconds are 3 * 24 * 3600, three days.
  EXPECT_EQ(c.offline_queue.ttl_secs, 259200u);
  EXPECT_EQ(c.offline_queue.knock_budget_bytes, 16777216u);
  EXPECT_FALSE(c.offline_queue.persist);
  EXPECT_FALSE(c.offline_queue.persist_path);
  EXPECT_FALSE(c.offline_queue.persist_key_path);
  EXPECT_FALSE(c.offline_queue.allow_persistent_key);
  EXPECT_FALSE(c.dev_origin);
  EXPECT_FALSE(c.relay_identity_path);
  EXPECT_EQ(c.logging.format, "json");
  EXPECT_EQ(c.logging.output, "stdout");
  EXPECT_FALSE(c.logging.log_client_ips);
  EXPECT_TRUE(c.metrics.enabled);
  EXPECT_EQ(c.metrics.bind_addr.to_string(), "127.0.0.1:9090");
  EXPECT_FALSE(c.metrics.allow_public);
  EXPECT_TRUE(c.decoy.enabled);
  EXPECT_FALSE(c.decoy.root);
  EXPECT_FALSE(c.decoy.host);
  EXPECT_EQ(c.decoy.server_header, "nginx/1.24.0");
  EXPECT_EQ(c.decoy.write_timeout_secs, 30u);
  // This field and the next cannot be set from a file: the reader refuses both names as unknown
  // keys, so parsing leaves them false.
  EXPECT_FALSE(c.no_tls);
  EXPECT_FALSE(c.insecure_public_plaintext);

  // An empty [server] table is the same as no table at all.
  EXPECT_EQ(parse_ok("[server]\n"), c);
  // The three leading bytes are the UTF-8 byte order mark, which some editors put at the start of
  // a file. It must be skipped and not read as part of the first line.
  EXPECT_EQ(parse_ok("\xEF\xBB\xBF[server]\n"), c);
}

TEST(ConfigDefaults, PresentSubTablesKeepTheirOtherDefaults) {
  // The bare header is enough to make the optional table present, with every field at its default.
  const ServerConfig tls = parse_ok("[server.tls]\n");
  ASSERT_TRUE(tls.tls);
  EXPECT_EQ(*tls.tls, TlsConfig{});
  EXPECT_TRUE(tls.tls->session_tickets);

  // Setting one key of a sub-table must not reset its neighbours.
  const ServerConfig decoy = parse_ok("[server.decoy]\nroot = \"/srv/site\"\n");
  EXPECT_EQ(decoy.decoy.root, "/srv/site");
  EXPECT_TRUE(decoy.decoy.enabled);
  EXPECT_EQ(decoy.decoy.server_header, "nginx/1.24.0");
  EXPECT_EQ(decoy.decoy.write_timeout_secs, 30u);

  const ServerConfig metrics = parse_ok("[server.metrics]\nenabled = false\n");
  EXPECT_EQ(metrics.metrics.bind_addr.to_string(), "127.0.0.1:9090");
}

TEST(ConfigMerge, ServerTableWinsShallowlyOverTheTopLevel) {
  EXPECT_EQ(parse_ok("max_connections = 5\n[server]\nmax_connections = 7\n").max_connections, 7u);
  // A top-level key that [server] does not repeat still counts, here 5.
  EXPECT_EQ(parse_ok("max_connections = 5\n[server]\nwebsocket_path = \"/x\"\n").max_connections, 5u);
  // A file written wholly without the server prefix means the same as one written with it.
  EXPECT_EQ(parse_ok("max_connections = 9\n[tls]\ncert_path = \"c\"\n"),
            parse_ok("[server]\nmax_connections = 9\n[server.tls]\ncert_path = \"c\"\n"));

  // Shallow means that [server.tls] replaces the top-level [tls] as a whole. The two are not
  // joined key by key, so cert_path is gone and only key_path remains.
  const ServerConfig split = parse_ok("[tls]\ncert_path = \"c.pem\"\n[server.tls]\nkey_path = \"k.pem\"\n");
  ASSERT_TRUE(split.tls);
  EXPECT_FALSE(split.tls->cert_path);
  EXPECT_EQ(split.tls->key_path, "k.pem");

  // A `server` that is not a table is dropped; the rest is read.
  EXPECT_EQ(parse_ok("server = \"x\"\nmax_connections = 3\n").max_connections, 3u);
  // Double brackets make `server` an array of tables, which is not a table either, so its 8 is
  // dropped and the top-level 4 stands.
  EXPECT_EQ(parse_ok("max_connections = 4\n[[server]]\nmax_connections = 8\n").max_connections, 4u);
}

TEST(ConfigValues, KindsWidthsAndPresence) {
  const ServerConfig c = parse_ok(
      "circuit_ttl_secs = 0\npublic_port = 0\npending_identity_reserve_percent = 95\n"
      "trusted_proxy = false\nredis_url = { host = \"x\" }\nbind_addr = \"[::1]:8443\"\n"
      "blind_ask_burst = 4294967295\ndev_origin = 1979-05-27T07:32:00.5-01:30\n"
      "[server.acme]\ndomains = [\"a.example.com\", \"b.example.com\"]\n");
  // Present with the value 0, which differs from the empty optional that a missing key gives.
  EXPECT_EQ(c.circuit_ttl_secs, 0u);
  EXPECT_EQ(c.public_port, 0);
  EXPECT_EQ(c.pending_identity_reserve_percent, 95);
  // The file says false, yet the field is true: it records only that the key was written, whatever
  // its value. The same holds for redis_url, given as a table here and as an integer further down.
  EXPECT_TRUE(c.trusted_proxy);
  EXPECT_TRUE(c.redis_url);
  EXPECT_EQ(c.bind_addr.to_string(), "[::1]:8443");
  // 4294967295 is 2^32 - 1, the largest value the field takes. One more is refused in the next
  // test.
  EXPECT_EQ(c.blind_ask_burst, 4294967295u);
  // An unquoted TOML date-time is accepted where a string is expected and keeps its written form,
  // with the fraction and the offset.
  EXPECT_EQ(c.dev_origin, "1979-05-27T07:32:00.5-01:30");
  EXPECT_EQ(c.acme.domains, (std::vector<std::string>{"a.example.com", "b.example.com"}));
  EXPECT_TRUE(parse_ok("redis_url = 1\n").redis_url);

  // A table may also be written as an array, whose elements fill the fields in declaration order:
  // format, output, log_client_ips. Fields past the end of a short array keep their defaults, as
  // `one` shows, and a fourth element is refused in the next test.
  const ServerConfig logging = parse_ok("logging = [\"text\", \"stderr\", true]\n");
  EXPECT_EQ(logging.logging.format, "text");
  EXPECT_EQ(logging.logging.output, "stderr");
  EXPECT_TRUE(logging.logging.log_client_ips);
  const ServerConfig one = parse_ok("logging = [\"text\"]\n");
  EXPECT_EQ(one.logging.output, "stdout");
  EXPECT_FALSE(one.logging.log_client_ips);
}

TEST(ConfigValues, RefusalsNameTheValueAndTheKey) {
  // A message has two lines: what is wrong, then the key's path without the `server.` prefix.
  // "Invalid type" means the wrong kind of value, so 2.0 fails for an integer although it is
  // whole, and "invalid value" means the right kind but out of range. An unknown field is reported
  // with the path of its table. Keys are examined in sorted order, not file order:
  // `max_connections` is reported before the earlier `websocket_path`, and the bad `bind_addr`
  // before the unknown `dev_origin2`.
  const std::pair<const char*, const char*> cases[] = {
      {"max_connections = \"10\"\n", "invalid type: string \"10\", expected usize\nin `max_connections`"},
      {"max_connections = -1\n", "invalid value: integer `-1`, expected usize\nin `max_connections`"},
      {"max_connections = 1.5\n", "invalid type: floating point `1.5`, expected usize\nin `max_connections`"},
      {"max_connections = 2.0\n", "invalid type: floating point `2.0`, expected usize\nin `max_connections`"},
      {"pending_identity_reserve_percent = 300\n",
       "invalid value: integer `300`, expected u8\nin `pending_identity_reserve_percent`"},
      {"public_port = 70000\n", "invalid value: integer `70000`, expected u16\nin `public_port`"},
      {"blind_ask_burst = 4294967296\n", "invalid value: integer `4294967296`, expected u32\nin `blind_ask_burst`"},
      {"proxy_protocol = \"yes\"\n", "invalid type: string \"yes\", expected a boolean\nin `proxy_protocol`"},
      {"websocket_path = [1]\n", "invalid type: sequence, expected a string\nin `websocket_path`"},
      {"websocket_path = {a = 1}\n", "invalid type: map, expected a string\nin `websocket_path`"},
      {"dev_origin = true\n", "invalid type: boolean `true`, expected a string\nin `dev_origin`"},
      {"bind_addr = \"localhost:8443\"\n", "invalid socket address syntax\nin `bind_addr`"},
      {"bind_addr = 8443\n", "invalid type: integer `8443`, expected socket address\nin `bind_addr`"},
      {"[server.metrics]\nbind_addr = \"metrics.local:9090\"\n", "invalid socket address syntax\nin `metrics.bind_addr`"},
      {"[server.decoy]\nwrite_timeout_secs = -5\n",
       "invalid value: integer `-5`, expected u64\nin `decoy.write_timeout_secs`"},
      {"[server.offline_queue]\nttl_secs = -1\n", "invalid value: integer `-1`, expected u64\nin `offline_queue.ttl_secs`"},
      {"[server.tls]\nsession_tickets = \"no\"\n",
       "invalid type: string \"no\", expected a boolean\nin `tls.session_tickets`"},
      {"[server.acme]\ndomains = \"relay.example.com\"\n",
       "invalid type: string \"relay.example.com\", expected a sequence\nin `acme.domains`"},
      {"decoy = \"on\"\n", "invalid type: string \"on\", expected struct DecoyConfig\nin `decoy`"},
      {"tls = 1979-05-27\n", "invalid type: string \"1979-05-27\", expected struct TlsConfig\nin `tls`"},
      {"logging = [\"a\", \"b\", true, 1]\n", "invalid length 4, expected fewer elements in array\nin `logging`"},
      {"[server.tls]\ncert_file = \"x\"\n",
       "unknown field `cert_file`, expected one of `cert_path`, `key_path`, `session_tickets`\nin `tls`"},
      {"[server.logging]\nzz = 1\naa = 2\n",
       "unknown field `aa`, expected one of `format`, `output`, `log_client_ips`\nin `logging`"},
      // `b` sorts before `enabled`, so the unknown key is reported.
      {"[server.acme]\nenabled = 1\nb = 2\n",
       "unknown field `b`, expected one of `enabled`, `domains`, `contacts`, `cache_dir`, `staging`\nin `acme`"},
      {"websocket_path = 1\nmax_connections = \"x\"\n",
       "invalid type: string \"x\", expected usize\nin `max_connections`"},
      {"dev_origin = \"a\\\"b\\u0001\"\ndev_origin2 = 1\nbind_addr = 5\n",
       "invalid type: integer `5`, expected socket address\nin `bind_addr`"},
  };
  // parse_error returns a std::string, so this compares characters and not the pointers held in
  // the table.
  for (const auto& [text, message] : cases) EXPECT_EQ(parse_error(text), message) << text;
}

// The hint lists every setting in declaration order, but not the removed keys the reader
// still accepts only so that the checks can say they were removed.
TEST(ConfigValues, UnknownTopLevelKeyListsEverySettingButTheRemovedOnes) {
  // The braces mark the place of the offending key and are filled in by `with`. A new setting has
  // to be added here at its place in the declaration order.
  const std::string expected =
      "unknown field `{}`, expected one of `bind_addr`, `max_connections`, `rate_limit_bps`, `circuit_ttl_secs`, "
      "`connection_timeout_secs`, `max_connections_per_ip`, `max_message_bytes`, `max_connections_per_ipv6_48`, "
      "`identification_timeout_secs`, `max_pending_circuit_targets`, `max_circuits_per_connection`, "
      "`max_circuits`, `max_pending_per_connection`, `max_pending_per_source`, "
      "`max_pending_blind_per_connection`, `max_pending_blind_per_source`, `blind_ask_burst`, "
      "`blind_ask_refill_per_sec`, `pending_identity_reserve_percent`, `max_circuits_per_source`, "
      "`proxy_protocol`, `offline_queue_max_total_bytes`, "
      "`offline_queue_max_bytes_per_recipient`, `outbound_budget_bytes`, `buffer_budget_bytes`, "
      "`websocket_path`, `public_port`, `tls`, `acme`, `tls_handshake_timeout_secs`, `offline_queue`, "
      "`dev_origin`, `relay_identity_path`, `logging`, `metrics`, `decoy`";
  // Works on a copy, as `expected` is const. The call to replace yields a reference to the local
  // string, but the lambda's deduced return type is a plain std::string, so the caller receives a
  // copy that outlives it.
  const auto with = [&](const std::string& key) {
    std::string out = expected;
    return out.replace(out.find("{}"), 2, key);
  };
  // At the top level min_version is just an unknown key. It gets its special refusal only inside
  // the tls table, as the next test shows.
  EXPECT_EQ(parse_error("min_version = \"1.2\"\n"), with("min_version"));
  // The command line has a --no-tls option, but a file may not switch TLS off: the key is refused
  // like any unknown name, and so is insecure_public_plaintext.
  EXPECT_EQ(parse_error("no_tls = true\n"), with("no_tls"));
  EXPECT_EQ(parse_error("[server]\ninsecure_public_plaintext = true\n"), with("insecure_public_plaintext"));
  // Two unknown keys: the one that sorts first; an unknown key before a bad value.
  EXPECT_EQ(parse_error("zeta = 1\nalpha = 2\n"), with("alpha"));
  EXPECT_EQ(parse_error("max_connections = \"x\"\naaa = 1\n"), with("aaa"));
}

TEST(ConfigValues, TlsVersionKeysAreRefusedBeforeAnythingElse) {
  const std::string tls13 =
      "[server.tls] `tls13_only` is not a setting: TLS 1.3 is mandatory and cannot be changed. Remove "
      "`tls13_only` from the config file.";
  const std::string min_version =
      "[server.tls] `min_version` is not a setting: TLS 1.3 is mandatory and cannot be changed. Remove "
      "`min_version` from the config file.";
  EXPECT_EQ(parse_error("[server.tls]\ntls13_only = false\n"), tls13);
  // With both keys present min_version is the one named, although tls13_only is written first. The
  // values play no part, whether they are of the right type or not.
  EXPECT_EQ(parse_error("[server.tls]\ntls13_only = 1\nmin_version = \"x\"\n"), min_version);
  // The top-level spelling of the table is checked as well, and the message still says
  // [server.tls].
  EXPECT_EQ(parse_error("[tls]\ntls13_only = true\n"), tls13);
  // Both the unknown `aaa` and the mistyped max_connections would be refused on their own. The TLS
  // key is named in their place, so this check has to run before the ordinary reading of keys.
  EXPECT_EQ(parse_error("aaa = 1\nmax_connections = \"x\"\n[server.tls]\nmin_version = 1\n"), min_version);
}

TEST(ConfigSyntax, ErrorsShowThePositionAndTheLine) {
  const std::string message = parse_error("max_connections = 5\nwebsocket_path = \n");
  // The key has 14 characters and " = " has 3, so the missing value would begin at column 18.
  EXPECT_EQ(message.substr(0, message.find('\n')), "TOML parse error at line 2, column 18");
  EXPECT_NE(message.find("\n2 | websocket_path = \n"), std::string::npos) << message;
  // The caret line repeats the gutter without the number. After the bar come one separating space
  // and 17 more, which puts the caret under column 18.
  EXPECT_NE(message.find("\n  |                  ^\n"), std::string::npos) << message;
}

TEST(ConfigSyntax, RepeatedKeysAndTablesAreNamedWithTheirTable) {
  // The table named is the one that holds the repeated key, so a second [server] header is a
  // duplicate in the document root and a second [server.tls] one in `server`. Inline tables count
  // too, and `x.y` clashes with an `x` that is already a plain value.
  const std::pair<const char*, const char*> cases[] = {
      {"a = 1\na = 2\n", "duplicate key `a` in document root"},
      {"[server]\nmax_connections = 1\nmax_connections = 2\n", "duplicate key `max_connections` in table `server`"},
      {"[server.tls]\ncert_path = \"a\"\n  cert_path = \"b\"\n", "duplicate key `cert_path` in table `server.tls`"},
      {"[server]\n[server]\n", "duplicate key `server` in document root"},
      {"[server]\n[server.tls]\n[server.tls]\n", "duplicate key `tls` in table `server`"},
      {"x = 1\nx.y = 2\n", "duplicate key `x` in document root"},
      {"[server]\ndecoy = { root = \"a\", root = \"b\" }\n", "duplicate key `root` in table `server.decoy`"},
  };
  for (const auto& [text, description] : cases) {
    const std::string message = parse_error(text);
    // The description is the last line of the message, after the position and the quoted source
    // line, so everything past the final newline is taken.
    EXPECT_EQ(message.substr(message.rfind('\n') + 1), description) << text << "\n" << message;
    EXPECT_EQ(message.rfind("TOML parse error at line ", 0), 0u) << message;
  }
  // The first 37 characters include the newline, so a column of 10 or more could not pass for
  // column 1. The position is that of the second, repeated key.
  EXPECT_EQ(parse_error("a = 1\na = 2\n").substr(0, 37), "TOML parse error at line 2, column 1\n");
}

TEST(ConfigWarnings, OnlyCircuitTtlWarns) {
  EXPECT_TRUE(config_warnings(parse_ok("")).empty());
  // Even the value 0 warns, because what counts is that the key is present.
  EXPECT_EQ(config_warnings(parse_ok("circuit_ttl_secs = 0\n")),
            std::vector<std::string>{
                "circuit_ttl_secs is ignored: circuits live while both endpoints are connected and are removed when "
                "either disconnects; remove it from the config file"});
}

// The message says which file failed and in which way, "invalid" for bad content and "cannot read"
// for input that could not be taken in. The reason is kept apart in causes(), so both parts are
// compared.
TEST_F(ConfigFiles, ErrorsNameTheFileAndCarryTheCause) {
  const std::string good = write("good.toml", "[server]\nmax_connections = 12\n");
  ASSERT_TRUE(load_config(good).ok());
  EXPECT_EQ(load_config(good)->max_connections, 12u);

  const std::string bad = write("bad.toml", "max_connections = \"10\"\n");
  const auto invalid = load_config(bad);
  ASSERT_FALSE(invalid.ok());
  EXPECT_EQ(invalid.error().message(), "invalid config file " + bad);
  // The cause is the same text, key path included, that parse_server_config gives for this
  // content.
  EXPECT_EQ(invalid.error().causes(),
            std::vector<std::string>{"invalid type: string \"10\", expected usize\nin `max_connections`"});

  const std::string missing = (dir_ / "missing.toml").string();
  const auto absent = load_config(missing);
  ASSERT_FALSE(absent.ok());
  EXPECT_EQ(absent.error().message(), "cannot read config file " + missing);
  EXPECT_EQ(absent.error().causes(), std::vector<std::string>{"No such file or directory"});

  const auto directory = load_config(dir_.string());
  ASSERT_FALSE(directory.ok());
  EXPECT_EQ(directory.error().message(), "cannot read config file " + dir_.string());
  EXPECT_EQ(directory.error().causes(), std::vector<std::string>{"Is a directory"});

  // Not UTF-8: a read error, not a TOML error.
  const std::string latin1 = write("latin1.toml", "websocket_path = \"/caf\xE9\"\n");
  // In UTF-8 the byte E9 opens a three-byte sequence, but a quotation mark follows it here, so the
  // text cannot be decoded.
  const auto not_utf8 = load_config(latin1);
  ASSERT_FALSE(not_utf8.ok());
  EXPECT_EQ(not_utf8.error().message(), "cannot read config file " + latin1);
  EXPECT_EQ(not_utf8.error().causes(), std::vector<std::string>{"stream did not contain valid UTF-8"});
}

TEST_F(ConfigFiles, SizeIsCappedAtOneMebibyte) {
  // Exactly 1 MiB of comment is still read.
  std::string at_cap = "max_connections = 3\n#";
  // The prefix is 21 bytes long, so 1048555 bytes of 'x' are added to the comment to reach
  // 1048576.
  at_cap.append(kMaxConfigFileBytes - at_cap.size(), 'x');
  // Ties kMaxConfigFileBytes to exactly 2^20, the size the refusal text states as "1 MiB".
  ASSERT_EQ(at_cap.size(), std::size_t{1} << 20);
  const auto read = load_config(write("cap.toml", at_cap));
  ASSERT_TRUE(read.ok()) << read.error().message();
  EXPECT_EQ(read->max_connections, 3u);

  // One byte more than the accepted file, so the limit is tested on both sides.
  const std::string over = write("over.toml", at_cap + "x");
  const auto refused = load_config(over);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "cannot read config file " + over);
  EXPECT_EQ(refused.error().causes(), std::vector<std::string>{"file is larger than 1 MiB"});

  // An endless stream stops at the cap instead of filling memory: a FIFO whose writer goes on
  // until the reader has gone.
  const fs::path endless = dir_ / "endless";
  ASSERT_EQ(::mkfifo(endless.c_str(), 0600), 0);
  ::signal(SIGPIPE, SIG_IGN);  // the writer learns of the reader's end from EPIPE
  // Opening a FIFO for writing blocks until something opens it for reading, so the writer has to
  // run on its own thread while load_config reads on this one.
  std::thread writer([&] {
    const int fd = ::open(endless.c_str(), O_WRONLY);
    if (fd < 0) return;
    const std::string zeros(64 * 1024, '0');
    // Ends when the reader closes its side and write returns -1. Were SIGPIPE not ignored, that
    // same write would kill the whole test process.
    while (::write(fd, zeros.data(), zeros.size()) > 0) {
    }
    ::close(fd);
  });
  const auto zero = load_config(endless.string());
  // Joined before the assertions: a failing ASSERT returns at once, and destroying a thread that
  // is still joinable calls std::terminate.
  writer.join();
  ASSERT_FALSE(zero.ok());
  EXPECT_EQ(zero.error().causes(), std::vector<std::string>{"file is larger than 1 MiB"});
}

// Opening a FIFO nobody writes to used to wait for ever, silently, for every start and every
// one-shot command. The open never waits now: a FIFO with no writer ends the read with an
// error naming the file after kConfigPipeWait; a writer that comes late, or writes in pieces,
// is still read whole, and so is a pipe whose writer has finished (`-c <(...)`).
TEST_F(ConfigFiles, AFifoWithoutAWriterEndsWithAnError) {
  const fs::path fifo = dir_ / "silent";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  testing_support::FifoWaitGuard guard(fifo);
  // The steady clock cannot be set back or forward, so a change of the system time does not
  // disturb the measurement.
  const auto start = std::chrono::steady_clock::now();
  const auto silent = load_config(fifo.string());
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(guard.finish()) << "the open waited for a writer";
  ASSERT_FALSE(silent.ok());
  EXPECT_EQ(silent.error().message(), "cannot read config file " + fifo.string());
  EXPECT_EQ(silent.error().causes(), std::vector<std::string>{"nothing was written to this FIFO or pipe for 3 s"});
  // The wait is 3 s by the message above, which leaves 2 s of slack for a busy machine.
  EXPECT_LT(took, std::chrono::seconds(5));

  const fs::path slow = dir_ / "slow";
  ASSERT_EQ(::mkfifo(slow.c_str(), 0600), 0);
  // Both pauses are 500 ms, well below the 3 s after which silence becomes an error. The first
  // comes before the writer opens the FIFO, the second in the middle of a setting.
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::ofstream out(slow);
    // The flush sends the bare key on its own. A reader that took this first piece for the whole
    // file would fail on a key without a value.
    out << "max_connections" << std::flush;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    out << " = 22\n";
  });
  const auto late = load_config(slow.string());
  writer.join();
  ASSERT_TRUE(late.ok()) << late.error().message();
  EXPECT_EQ(late->max_connections, 22u);

  // A pipe whose writer is already done: the 21 bytes fit in its buffer, so the write returns
  // without a reader, and closing the write end lets the reader find the end of the data.
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  const std::string text = "max_connections = 23\n";
  ASSERT_EQ(::write(ends[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(ends[1]);
  // The path under /dev/fd leads to the pipe through this process's own descriptor, so ends[0]
  // must stay open until load_config has returned.
  const auto piped = load_config("/dev/fd/" + std::to_string(ends[0]));
  ::close(ends[0]);
  ASSERT_TRUE(piped.ok()) << piped.error().message();
  EXPECT_EQ(piped->max_connections, 23u);
}

// Run without -c, the relay reads /etc/morvi/server.toml; a failure to read it says how to name
// another file.
TEST(DefaultConfigFile, AnUnreadableDefaultSaysHowToNameAnother) {
  // The default path is fixed and outside the test's control. Where the file exists the expected
  // failure cannot be provoked, so the test is skipped and does not fail.
  if (fs::exists(kDefaultConfigPath)) GTEST_SKIP() << "this machine has " << kDefaultConfigPath;
  const auto absent = load_default_config();
  ASSERT_FALSE(absent.ok());
  // Only the default path adds the hint about -c. The errors for files named by the caller, tested
  // above, end with the path.
  EXPECT_EQ(absent.error().message(),
            "cannot read config file /etc/morvi/server.toml (the default; name the configuration file with -c FILE)");
  EXPECT_EQ(absent.error().causes(), std::vector<std::string>{"No such file or directory"});
}

TEST_F(ConfigFiles, NonRegularFilesAreRead) {
  const fs::path fifo = dir_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The temporary stream is destroyed at the end of the statement, which closes the FIFO and gives
  // the reader its end of file.
  std::thread writer([&] { std::ofstream(fifo) << "max_connections = 21\n"; });
  const auto config = load_config(fifo.string());
  // Joined before the ASSERT, whose early return would otherwise destroy a running thread.
  writer.join();
  ASSERT_TRUE(config.ok()) << config.error().message();
  EXPECT_EQ(config->max_connections, 21u);
}

}  // namespace
}  // namespace morvi::config
