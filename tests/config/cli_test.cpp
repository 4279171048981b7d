// Command lines that start-up must accept or refuse, with the texts and exit statuses the
// operator sees.
#include "config/cli.hpp"

#include <gtest/gtest.h>

#include <map>

namespace morvi::config {
namespace {

using Env = std::map<std::string, std::string>;

// Runs parse_cli as start-up would, with the program name put in front, so a case lists only the
// arguments after it. The environment is replaced by a map and the real one is not consulted here.
// A name missing from the map gives nullopt, which keeps an unset variable apart from one set to
// the empty string.
Result<Cli, CliExit> parse(std::vector<std::string> args, const Env& env = {}) {
  args.insert(args.begin(), "morvi-server");
  return parse_cli(args, [env](std::string_view name) -> std::optional<std::string> {
    const auto it = env.find(std::string(name));
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
}

// Text without a newline comes back whole, since find then gives npos and substr takes everything.
std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

TEST(Cli, NoArgumentsGivesDefaults) {
  const auto cli = parse({});
  ASSERT_TRUE(cli.ok());
  // A default-built Cli stands for the whole result. The lines after it pin the values themselves,
  // because a changed member default would alter both sides of this comparison alike.
  EXPECT_EQ(*cli, Cli{});
  EXPECT_EQ(cli->log_level, "info");
  EXPECT_FALSE(cli->config.has_value());
  EXPECT_FALSE(cli->bind.has_value());
}

TEST(Cli, ValuesInEveryWritingAreAccepted) {
  // Each case carries its own check, so it looks at just the fields its arguments are about.
  struct Case {
    std::vector<std::string> args;
    Env env;
    std::function<void(const Cli&)> check;
  };
  // A long option takes its value from the next argument or after "=", and a short one may have it
  // glued on. A lone "-" counts as a value although it starts with a dash. An option beats its
  // variable, and an empty MORVI_LOG_LEVEL leaves the default "info". The --public-port cases also
  // carry --print-invite, before or after it, because the port is refused without it.
  const Case cases[] = {
      {{"--config", "/tmp/a.toml"}, {}, [](const Cli& c) { EXPECT_EQ(c.config, "/tmp/a.toml"); }},
      {{"--config=/tmp/b.toml"}, {}, [](const Cli& c) { EXPECT_EQ(c.config, "/tmp/b.toml"); }},
      {{"-c/tmp/c.toml"}, {}, [](const Cli& c) { EXPECT_EQ(c.config, "/tmp/c.toml"); }},
      {{"-c", "-"}, {}, [](const Cli& c) { EXPECT_EQ(c.config, "-"); }},
      {{"-b", "[::1]:8443"}, {}, [](const Cli& c) { EXPECT_EQ(c.bind->to_string(), "[::1]:8443"); }},
      {{"--bind", "127.0.0.1:9"}, {}, [](const Cli& c) { EXPECT_EQ(c.bind->to_string(), "127.0.0.1:9"); }},
      {{}, {{"MORVI_LOG_LEVEL", "debug"}}, [](const Cli& c) { EXPECT_EQ(c.log_level, "debug"); }},
      {{"-l", "warn"}, {{"MORVI_LOG_LEVEL", "debug"}}, [](const Cli& c) { EXPECT_EQ(c.log_level, "warn"); }},
      {{}, {{"MORVI_LOG_LEVEL", ""}}, [](const Cli& c) { EXPECT_EQ(c.log_level, "info"); }},
      {{}, {{"MORVI_BIND_ADDR", "0.0.0.0:1"}}, [](const Cli& c) { EXPECT_EQ(c.bind->to_string(), "0.0.0.0:1"); }},
      // The option wins and the bad variable is never read.
      {{"--bind", "127.0.0.1:2"}, {{"MORVI_BIND_ADDR", "localhost:1"}},
       [](const Cli& c) { EXPECT_EQ(c.bind->to_string(), "127.0.0.1:2"); }},
      {{"--print-invite", "--public-port", "443"}, {},
       [](const Cli& c) { EXPECT_TRUE(c.print_invite); EXPECT_EQ(c.public_port, 443); }},
      {{"--public-port=65535", "--print-invite"}, {}, [](const Cli& c) { EXPECT_EQ(c.public_port, 65535); }},
      {{"--render-decoy", "/srv/decoy"}, {},
       [](const Cli& c) { EXPECT_EQ(c.render_decoy, std::filesystem::path("/srv/decoy")); EXPECT_FALSE(c.host); }},
      {{"--render-decoy", "d", "--host", "relay.example.com"}, {},
       [](const Cli& c) { EXPECT_EQ(c.host, "relay.example.com"); }},
      {{"--no-tls", "--insecure-public-plaintext"}, {},
       [](const Cli& c) { EXPECT_TRUE(c.no_tls); EXPECT_TRUE(c.insecure_public_plaintext); }},
      {{"--no-tls", "--print-relay-pin"}, {}, [](const Cli& c) { EXPECT_TRUE(c.print_relay_pin); }},
      {{"--no-tls", "--init-relay-identity"}, {}, [](const Cli& c) { EXPECT_TRUE(c.init_relay_identity); }},
      {{"--rotate-relay-identity"}, {}, [](const Cli& c) { EXPECT_TRUE(c.rotate_relay_identity); }},
  };
  for (const auto& c : cases) {
    const auto cli = parse(c.args, c.env);
    // Stops the test before check dereferences a failed result. The case without arguments needs
    // the empty() guard, as args[0] would read past the end of an empty vector.
    ASSERT_TRUE(cli.ok()) << (c.args.empty() ? "" : c.args[0]) << ": " << cli.error().text;
    c.check(*cli);
  }
}

TEST(Cli, RefusedLinesExitWithStatusTwoAndTheFirstLine) {
  struct Case {
    std::vector<std::string> args;
    Env env;
    const char* message;
  };
  // The messages hold what follows "error: ". A bad value from the environment is worded exactly
  // like one from the option. An option after --config is not swallowed as its value, and a
  // repeated option is named in its long form even when first written as -c. In a conflict the
  // option that comes first on the line is named first, which is why --print-invite with --no-tls
  // appears in both orders. For the port, 0 and 65536 fail on range, while "abc" fails earlier as
  // not being a number.
  const Case cases[] = {
      {{"--frobnicate"}, {}, "unexpected argument '--frobnicate' found"},
      {{"serve"}, {}, "unexpected argument 'serve' found"},
      {{"-x"}, {}, "unexpected argument '-x' found"},
      {{"--bind"}, {}, "a value is required for '--bind <BIND>' but none was supplied"},
      {{"--config", "--no-tls"}, {}, "a value is required for '--config <CONFIG>' but none was supplied"},
      {{"--bind", "localhost:8443"}, {}, "invalid value 'localhost:8443' for '--bind <BIND>': invalid socket address syntax"},
      {{"--bind", "::1:8443"}, {}, "invalid value '::1:8443' for '--bind <BIND>': invalid socket address syntax"},
      {{}, {{"MORVI_BIND_ADDR", "example.com:443"}},
       "invalid value 'example.com:443' for '--bind <BIND>': invalid socket address syntax"},
      {{"--print-invite", "--public-port", "0"}, {}, "invalid value '0' for '--public-port <PORT>': 0 is not in 1..=65535"},
      {{"--print-invite", "--public-port", "65536"}, {},
       "invalid value '65536' for '--public-port <PORT>': 65536 is not in 1..=65535"},
      {{"--print-invite", "--public-port", "abc"}, {},
       "invalid value 'abc' for '--public-port <PORT>': invalid digit found in string"},
      {{"--public-port", "8443"}, {}, "the following required arguments were not provided:"},
      {{"--host", "relay.example.com"}, {}, "the following required arguments were not provided:"},
      {{"--insecure-public-plaintext"}, {}, "the following required arguments were not provided:"},
      {{"--print-invite", "--no-tls"}, {}, "the argument '--print-invite' cannot be used with '--no-tls'"},
      {{"--no-tls", "--print-invite"}, {}, "the argument '--no-tls' cannot be used with '--print-invite'"},
      {{"--render-decoy", "d", "--no-tls"}, {}, "the argument '--render-decoy <DIR>' cannot be used with '--no-tls'"},
      {{"--print-invite", "--render-decoy", "d"}, {},
       "the argument '--print-invite' cannot be used with '--render-decoy <DIR>'"},
      {{"--init-relay-identity", "--print-relay-pin"}, {},
       "the argument '--init-relay-identity' cannot be used with '--print-relay-pin'"},
      {{"--rotate-relay-identity", "--print-relay-pin"}, {},
       "the argument '--rotate-relay-identity' cannot be used with '--print-relay-pin'"},
      {{"--no-tls", "--no-tls"}, {}, "the argument '--no-tls' cannot be used multiple times"},
      {{"-c", "a", "--config", "b"}, {}, "the argument '--config <CONFIG>' cannot be used multiple times"},
  };
  for (const auto& c : cases) {
    const auto cli = parse(c.args, c.env);
    // Fatal, since the checks below read error(), which a successful parse does not have. The
    // expected message identifies the failing row.
    ASSERT_FALSE(cli.ok()) << c.message;
    EXPECT_EQ(cli.error().status, 2);
    EXPECT_EQ(cli.error().stream, CliExit::Stream::Stderr);
    // Compares the whole first line, so extra words after the expected message fail too.
    EXPECT_EQ(first_line(cli.error().text), std::string("error: ") + c.message);
    // The newlines at both ends require the usage text to stand on a line of its own.
    EXPECT_NE(cli.error().text.find("\nUsage: morvi-server [OPTIONS]\n"), std::string::npos);
    EXPECT_NE(cli.error().text.find("For more information, try '--help'."), std::string::npos);
  }
}

TEST(Cli, MissingNeededOptionIsNamedOnTheNextLine) {
  const auto cli = parse({"--public-port", "8443"});
  ASSERT_FALSE(cli.ok());
  // Cuts at the first blank line, which leaves the error paragraph alone: the general sentence
  // and, indented below it, the option that is lacking.
  EXPECT_EQ(cli.error().text.substr(0, cli.error().text.find("\n\n")),
            "error: the following required arguments were not provided:\n  --print-invite");
}

TEST(Cli, HelpAndVersionWinOverRelationChecks) {
  // Without --version this pair is refused with status 2, as the table above shows. With it the
  // conflict goes unreported.
  const auto version = parse({"--print-invite", "--no-tls", "--version"});
  // A request for the version is also returned as a CliExit, so ok() is false although nothing
  // went wrong. Status 0 and Stdout tell it from a refusal.
  ASSERT_FALSE(version.ok());
  EXPECT_EQ(version.error().status, 0);
  EXPECT_EQ(version.error().stream, CliExit::Stream::Stdout);
  EXPECT_EQ(version.error().text, "morvi-server 2.0.0\n");

  const auto short_version = parse({"-V"});
  ASSERT_FALSE(short_version.ok());
  EXPECT_EQ(short_version.error().text, "morvi-server 2.0.0\n");

  // The repeated --no-tls, an error by itself, gives way to the help as well.
  const auto help = parse({"--no-tls", "--no-tls", "-h"});
  ASSERT_FALSE(help.ok());
  EXPECT_EQ(help.error().status, 0);
  EXPECT_EQ(help.error().stream, CliExit::Stream::Stdout);
  const std::string& text = help.error().text;
  // With a start position of 0, rfind can match only at the beginning, so this tests for a prefix.
  EXPECT_EQ(text.rfind("Secure end-to-end encrypted chat server (WebSocket over TLS 1.3)\n", 0), 0u);
  // Looks for fragments in any order, so spacing and line order may change without breaking the
  // test, while a lost option, default or variable name does break it.
  for (const char* expected :
       {"-c, --config <CONFIG>", "-b, --bind <BIND>", "[env: MORVI_BIND_ADDR]", "-l, --log-level <LOG_LEVEL>",
        "[env: MORVI_LOG_LEVEL]", "[default: info]", "--insecure-public-plaintext", "--public-port <PORT>",
        "--render-decoy <DIR>", "--host <HOSTNAME>", "Print help", "Print version",
        "Config file [default: /etc/morvi/server.toml]. A missing or unreadable file is a startup error",
        "Client listening address, replacing [server] bind_addr", "Log filter: comma-separated directives"}) {
    EXPECT_NE(text.find(expected), std::string::npos) << expected;
  }
}

}  // namespace
}  // namespace morvi::config
