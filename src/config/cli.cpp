/*
 * Turns arguments and an environment lookup into a filled record or an exit with ready text,
 * driven by one option table that also renders the help. A pass over the arguments collects
 * converted values and stops at the first refusal, help or version request. The environment then
 * fills in for options not given, the relations between given options are checked, and the record
 * is built last. That order matters: the environment step has to know what the command line gave.
 * The parser's collected entries point into the table, so the table must outlive the parser.
 */
#include "config/cli.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <map>

namespace morvi::config {
namespace {

using Kind = CliOption::Kind;

// Port 0 lies outside the range, so it is refused here even though a socket address may be parsed
// separately with its own port rules.
constexpr std::uint16_t kMinPort = 1;
constexpr std::uint16_t kMaxPort = 65535;

// The spelling used in both errors and help: "--public-port <PORT>" for an option with a value,
// "--no-tls" for a flag.
std::string display_name(const CliOption& option) {
  if (option.value_name.empty()) return fmt::format("--{}", option.long_name);
  return fmt::format("--{} <{}>", option.long_name, option.value_name);
}

std::string usage_line(const CliCommand& command) { return fmt::format("Usage: {} [OPTIONS]", command.name); }

CliExit refused(const CliCommand& command, std::string_view message) {
  return CliExit{kExitCliRefused,
                 fmt::format("error: {}\n\n{}\n\nFor more information, try '--help'.\n", message, usage_line(command)),
                 CliExit::Stream::Stderr};
}

// A value converted to its kind, or the conversion failure's description.
struct Converted {
  // The raw value, kept for every kind; text and path options are read back from here.
  std::string text;
  std::optional<SocketAddress> address;
  std::optional<std::uint16_t> port;
  // Empty means the conversion succeeded. Callers test this before they use the typed fields.
  std::string failure;
};

// Text and path values pass through unchanged and cannot fail. The other kinds fill their typed
// field or the failure, and the caller wraps the failure with the option's name.
Converted convert(const CliOption& option, const std::string& value) {
  Converted out{value, std::nullopt, std::nullopt, {}};
  if (option.kind == Kind::SocketAddress) {
    out.address = SocketAddress::parse(value);
    if (!out.address) out.failure = "invalid socket address syntax";
  } else if (option.kind == Kind::Port) {
    std::string_view digits = value;
    const bool negative = !digits.empty() && digits.front() == '-';
    // One leading sign is accepted, so "+443" gives 443. A lone "-" leaves no digits and is
    // reported as an invalid digit.
    if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) digits.remove_prefix(1);
    if (value.empty()) {
      out.failure = "cannot parse integer from empty string";
    } else if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
      out.failure = "invalid digit found in string";
    } else {
      // Leading zeros are dropped before the length is measured: "000443" becomes "443", and "000"
      // becomes "0", which then fails the range test.
      const auto first = digits.find_first_not_of('0');
      const auto significant = first == std::string_view::npos ? std::string_view("0") : digits.substr(first);
      // Eighteen decimal digits always fit in a long long, so the stoll below cannot overflow or
      // throw. Longer numbers are refused by length alone, with the sign choosing the wording.
      if (significant.size() > 18) {
        out.failure = negative ? "number too small to fit in target type" : "number too large to fit in target type";
      } else {
        const long long number = std::stoll(std::string(significant)) * (negative ? -1 : 1);
        if (number < kMinPort || number > kMaxPort) {
          out.failure = fmt::format("{} is not in {}..={}", number, kMinPort, kMaxPort);
        } else {
          out.port = static_cast<std::uint16_t>(number);
        }
      }
    }
  }
  return out;
}

struct Occurrence {
  // Points into the command's option vector. Comparing these pointers is how a repeated option is
  // detected, so the vector must not be changed during parsing.
  const CliOption* option;
  Converted value;
  std::size_t position;
};

class Parser {
 public:
  Parser(const CliCommand& command, const std::vector<std::string>& args, const Environment& env)
      : command_(command), args_(args), env_(env) {}

  Result<Cli, CliExit> run() {
    // Starts at 1 to skip the program name. next_value also advances this index, which keeps a
    // consumed value from being read again as an argument of its own.
    for (index_ = 1; index_ < args_.size(); ++index_) {
      const std::string& arg = args_[index_];
      std::optional<CliExit> exit;
      // No positional arguments exist, so "--" is accepted only as the last argument; whatever
      // follows it is reported as unexpected.
      if (arg == "--") {
        if (index_ + 1 < args_.size()) return fail(unexpected(args_[index_ + 1]));
        break;
      }
      if (arg.size() > 2 && arg.compare(0, 2, "--") == 0) {
        exit = long_option(arg.substr(2));
      } else if (arg.size() > 1 && arg[0] == '-') {
        // A lone "-" or an empty argument fails both length tests and is refused as unexpected.
        exit = short_cluster(arg.substr(1));
      } else {
        exit = unexpected(arg);
      }
      if (exit) return fail(std::move(*exit));
    }
    // Reached only once every argument parsed, so --help works even when a variable holds a bad
    // value.
    if (auto exit = apply_environment()) return fail(std::move(*exit));
    if (auto exit = check_relations()) return fail(std::move(*exit));
    return build();
  }

 private:
  CliExit unexpected(std::string_view arg) const {
    return refused(command_, fmt::format("unexpected argument '{}' found", arg));
  }

  const CliOption* by_long(std::string_view name) const {
    for (const auto& option : command_.options) {
      if (option.long_name == name) return &option;
    }
    return nullptr;
  }
  const CliOption* by_short(char name) const {
    for (const auto& option : command_.options) {
      if (option.short_name == name) return &option;
    }
    return nullptr;
  }
  const CliOption* by_id(std::string_view id) const {
    for (const auto& option : command_.options) {
      if (option.id == id) return &option;
    }
    return nullptr;
  }

  CliExit help() const { return CliExit{0, cli_help_text(command_), CliExit::Stream::Stdout}; }
  CliExit version() const { return CliExit{0, cli_version_text(command_), CliExit::Stream::Stdout}; }

  // The next argument as a value, unless it looks like another option.
  std::optional<std::string> next_value() {
    if (index_ + 1 >= args_.size()) return std::nullopt;
    const std::string& next = args_[index_ + 1];
    // "--public-port -5" therefore reports a missing value, while "--public-port=-5" reaches the
    // conversion and fails on the range. A lone "-" is taken as a value.
    if (next.size() > 1 && next[0] == '-') return std::nullopt;
    ++index_;
    return next;
  }

  // Appends one occurrence, or returns the refusal and stores nothing. Repeats are accepted at
  // this point and caught later by check_relations.
  std::optional<CliExit> record(const CliOption& option, std::optional<std::string> value) {
    if (option.kind == Kind::Flag) {
      occurrences_.push_back({&option, {}, occurrences_.size()});
      return std::nullopt;
    }
    if (!value) {
      return refused(command_, fmt::format("a value is required for '{}' but none was supplied", display_name(option)));
    }
    Converted converted = convert(option, *value);
    if (!converted.failure.empty()) {
      return refused(command_, fmt::format("invalid value '{}' for '{}': {}", *value, display_name(option),
                                           converted.failure));
    }
    occurrences_.push_back({&option, std::move(converted), occurrences_.size()});
    return std::nullopt;
  }

  // Handles both "--name=value" and "--name value". Help and version are matched before the lookup
  // because they are not rows of the table.
  std::optional<CliExit> long_option(std::string_view body) {
    // Splits at the first '=' only, so "--log-level=warn,morvi_server::tls=debug" keeps
    // "warn,morvi_server::tls=debug" as its value.
    const auto equals = body.find('=');
    const std::string_view name = body.substr(0, equals);
    if (name == "help") return help();
    if (name == "version") return version();
    const CliOption* option = by_long(name);
    if (option == nullptr) return unexpected(fmt::format("--{}", name));
    if (equals != std::string_view::npos) {
      const std::string value(body.substr(equals + 1));
      // Even an empty value is refused for a flag, so "--no-tls=" is an error.
      if (option->kind == Kind::Flag) {
        return refused(command_, fmt::format("unexpected value '{}' for '{}' found; no more were expected", value,
                                             display_name(*option)));
      }
      return record(*option, value);
    }
    // For a flag next_value must not be called, since it would consume the argument after it.
    return record(*option, option->kind == Kind::Flag ? std::nullopt : next_value());
  }

  // Reads letters from left to right. Flags may be followed by more letters; the first option that
  // takes a value claims the rest of the cluster and ends the loop.
  std::optional<CliExit> short_cluster(std::string_view cluster) {
    for (std::size_t i = 0; i < cluster.size(); ++i) {
      const char name = cluster[i];
      if (name == 'h') return help();
      if (name == 'V') return version();
      const CliOption* option = by_short(name);
      if (option == nullptr) return unexpected(fmt::format("-{}", name));
      if (option->kind == Kind::Flag) {
        if (auto exit = record(*option, std::nullopt)) return exit;
        continue;
      }
      std::string_view attached = cluster.substr(i + 1);
      // "-cfile" and "-c=file" both give "file".
      if (!attached.empty() && attached.front() == '=') attached.remove_prefix(1);
      // The second test covers "-c=": nothing is left after the '=', yet a value was written, so
      // an empty string is recorded instead of taking the next argument.
      if (!attached.empty() || i + 1 < cluster.size()) return record(*option, std::string(attached));
      return record(*option, next_value());
    }
    return std::nullopt;
  }

  bool given(std::string_view id) const {
    return std::any_of(occurrences_.begin(), occurrences_.end(), [&](const auto& o) { return o.option->id == id; });
  }

  // Variables stand in for options that were not given; the command line always wins.
  std::optional<CliExit> apply_environment() {
    for (const auto& option : command_.options) {
      // A given option skips its variable entirely, so a malformed MORVI_BIND_ADDR does no harm
      // when --bind is present.
      if (option.env.empty() || given(option.id)) continue;
      // An empty lookup function is allowed and means that no variables are set.
      const auto value = env_ ? env_(option.env) : std::nullopt;
      if (!value || value->empty()) continue;
      Converted converted = convert(option, *value);
      if (!converted.failure.empty()) {
        return refused(command_, fmt::format("invalid value '{}' for '{}': {}", *value, display_name(option),
                                             converted.failure));
      }
      // Kept apart from the occurrences so that given() stays about the command line alone, and
      // variables neither satisfy nor violate the relations below.
      from_environment_.emplace(option.id, std::move(converted));
    }
    return std::nullopt;
  }

  // Reports repeats first, then exclusions, then missing requirements, so a command line with
  // several mistakes gets the earliest kind in that order.
  std::optional<CliExit> check_relations() const {
    for (std::size_t i = 0; i < occurrences_.size(); ++i) {
      for (std::size_t j = 0; j < i; ++j) {
        if (occurrences_[j].option == occurrences_[i].option) {
          return refused(command_, fmt::format("the argument '{}' cannot be used multiple times",
                                               display_name(*occurrences_[i].option)));
        }
      }
    }
    // The table may state an exclusion in just one of the two rows, because the loop below asks in
    // both directions. With "--print-relay-pin --init-relay-identity" the message names
    // --print-relay-pin first, as it was given first.
    const auto excludes = [](const CliOption& a, const CliOption& b) {
      return std::find(a.excludes.begin(), a.excludes.end(), b.id) != a.excludes.end();
    };
    for (const auto& first : occurrences_) {
      for (const auto& other : occurrences_) {
        if (excludes(*first.option, *other.option) || excludes(*other.option, *first.option)) {
          return refused(command_, fmt::format("the argument '{}' cannot be used with '{}'",
                                               display_name(*first.option), display_name(*other.option)));
        }
      }
    }
    // Collected in full rather than stopping at the first, and each name is listed once even if
    // several options need it.
    std::vector<std::string> missing;
    for (const auto& option : command_.options) {
      if (!given(option.id)) continue;
      for (const auto need : option.needs) {
        // The result is dereferenced unchecked: every id in a needs list has to be the id of a row
        // in the same table.
        const CliOption* needed = by_id(need);
        const std::string name = display_name(*needed);
        if (!given(need) && std::find(missing.begin(), missing.end(), name) == missing.end()) missing.push_back(name);
      }
    }
    if (!missing.empty()) {
      std::string message = "the following required arguments were not provided:";
      for (const auto& name : missing) message += "\n  " + name;
      return refused(command_, message);
    }
    return std::nullopt;
  }

  // Looks at the command line first and then at the environment. The pointer stays valid as long
  // as the parser's collections are not modified; null means neither source set the option.
  const Converted* value_of(std::string_view id) const {
    for (const auto& o : occurrences_) {
      if (o.option->id == id) return &o.value;
    }
    if (const auto it = from_environment_.find(std::string(id)); it != from_environment_.end()) return &it->second;
    return nullptr;
  }

  // Copies the collected values into the record; whatever was not set keeps the record's own
  // default. The ids here must match the table's, as a mistyped one would silently read as not
  // given.
  Result<Cli, CliExit> build() const {
    Cli cli;
    if (const auto* v = value_of("config")) cli.config = v->text;
    if (const auto* v = value_of("bind")) cli.bind = v->address;
    // The default level comes from the record's initializer. The default_value in the table is
    // used for the help text, and both take it from kDefaultLogLevel.
    if (const auto* v = value_of("log_level")) cli.log_level = v->text;
    // Flags come from the command line alone; a variable added to a flag's row would have no
    // effect here.
    cli.no_tls = given("no_tls");
    cli.insecure_public_plaintext = given("insecure_public_plaintext");
    cli.init_relay_identity = given("init_relay_identity");
    cli.print_relay_pin = given("print_relay_pin");
    cli.rotate_relay_identity = given("rotate_relay_identity");
    cli.print_invite = given("print_invite");
    if (const auto* v = value_of("public_port")) cli.public_port = v->port;
    // The path was stored as plain text, and is turned into a filesystem path without checking
    // that it exists.
    if (const auto* v = value_of("render_decoy")) cli.render_decoy = std::filesystem::path(v->text);
    if (const auto* v = value_of("host")) cli.host = v->text;
    return cli;
  }

  const CliCommand& command_;
  const std::vector<std::string>& args_;
  const Environment& env_;
  std::size_t index_ = 1;
  std::vector<Occurrence> occurrences_;
  std::map<std::string, Converted> from_environment_;
};

}  // namespace

Environment process_environment() {
  return [](std::string_view name) -> std::optional<std::string> {
    // getenv needs a null-terminated name, which a string_view does not promise, hence the
    // temporary string. The result is copied out because a later change to the environment may
    // invalidate it.
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
  };
}

CliCommand build_cli(std::string name) {
  CliCommand command;
  command.name = std::move(name);
  command.version = kProgramVersion;
  command.about = "Secure end-to-end encrypted chat server (WebSocket over TLS 1.3)";
  // Each row follows the field order of CliOption, ending with the excluded ids and then the
  // needed ids. Row order is also the order of the help text. A new option needs a matching read
  // in Parser::build, or it would parse and then be dropped.
  command.options = {
      {"config", "config", 'c', "CONFIG", Kind::Text, "", "",
       "Config file [default: /etc/morvi/server.toml]. A missing or unreadable file is a startup error", {}, {}},
      {"bind", "bind", 'b', "BIND", Kind::SocketAddress, "MORVI_BIND_ADDR", "",
       "Client listening address, replacing [server] bind_addr: an IPv4 address and port (0.0.0.0:443) or a "
       "bracketed IPv6 address and port ([::]:443); no host names",
       {}, {}},
      {"log_level", "log-level", 'l', "LOG_LEVEL", Kind::Text, "MORVI_LOG_LEVEL", kDefaultLogLevel,
       "Log filter: comma-separated directives, each a level (off, error, warn, info, debug, trace), a module "
       "(morvi_server::tls) or module=level, e.g. \"warn,morvi_server::tls=debug\". A directive that is neither is "
       "skipped with a note on standard error; with none left the level is info",
       {}, {}},
      {"no_tls", "no-tls", 0, "", Kind::Flag, "", "",
       "DEVELOPMENT ONLY: serve plaintext WebSocket with no TLS at all. Ignores [server.tls] and [server.acme]",
       {}, {}},
      {"insecure_public_plaintext", "insecure-public-plaintext", 0, "", Kind::Flag, "", "",
       "With --no-tls, also allow binding a non-loopback address. Anyone on the network can then read and "
       "tamper with all traffic. Without this flag, --no-tls on a non-loopback address refuses to start",
       {}, {"no_tls"}},
      {"init_relay_identity", "init-relay-identity", 0, "", Kind::Flag, "", "",
       "Create the relay identity key (once; refuses to overwrite), print its pin, then exit",
       {"print_relay_pin", "rotate_relay_identity"}, {}},
      {"print_relay_pin", "print-relay-pin", 0, "", Kind::Flag, "", "",
       "Print this relay's identity pin (rk:1:…) and version, then exit", {}, {}},
      {"rotate_relay_identity", "rotate-relay-identity", 0, "", Kind::Flag, "", "",
       "Rotate the relay identity (new key, link signed by the old key, version + 1), print the new pin, then exit",
       {"print_relay_pin"}, {}},
      {"print_invite", "print-invite", 0, "", Kind::Flag, "", "",
       "Print this relay's invite (an morvi://relay link with its URL and pin) and draw it as a QR code, then "
       "exit. Run it as the service user. The host comes from [server.decoy] host, else the first [server.acme] "
       "domain. The invite holds the secret WebSocket path: it is printed here only, never logged",
       {"init_relay_identity", "print_relay_pin", "rotate_relay_identity", "render_decoy", "no_tls"}, {}},
      {"public_port", "public-port", 0, "PORT", Kind::Port, "", "",
       "With --print-invite: the port clients dial, overriding [server] public_port (NAT, rdr, a jail). 443 is "
       "left out of the invite",
       {}, {"print_invite"}},
      {"render_decoy", "render-decoy", 0, "DIR", Kind::Path, "", "",
       "Write this relay's static decoy website into DIR, then exit. DIR must be empty or a directory rendered "
       "this way before. The site is chosen from the relay identity key and the host name, so this relay always "
       "gives the same site and nobody without the key can work it out. Run it as the service user (it reads the "
       "identity key). Point `[server.decoy] root` at DIR to serve it",
       {"init_relay_identity", "print_relay_pin", "rotate_relay_identity", "no_tls"}, {}},
      {"host", "host", 0, "HOSTNAME", Kind::Text, "", "",
       "With --render-decoy: the relay's public host name (default: from [server.decoy] host or the first "
       "[server.acme] domain in the config)",
       {}, {"render_decoy"}},
  };
  return command;
}

CliCommand build_cli_command() { return build_cli(std::string(kProgramName)); }

// Renders the about text, the usage line and one entry per row, with the help, variable and
// default each on its own line when present.
std::string cli_help_text(const CliCommand& command) {
  std::string out = fmt::format("{}\n\n{}\n\nOptions:\n", command.about, usage_line(command));
  const auto entry = [&out](std::string_view left, std::vector<std::string> lines) {
    out += fmt::format("  {}\n", left);
    for (const auto& line : lines) out += fmt::format("          {}\n", line);
    out += "\n";
  };
  for (const auto& option : command.options) {
    // Four spaces stand in for "-c, ", so the long names line up whether or not an option has a
    // short one.
    std::string left = option.short_name != 0 ? fmt::format("-{}, ", option.short_name) : std::string("    ");
    left += display_name(option);
    std::vector<std::string> lines;
    if (!option.help.empty()) lines.emplace_back(option.help);
    if (!option.env.empty()) lines.push_back(fmt::format("[env: {}]", option.env));
    if (!option.default_value.empty()) lines.push_back(fmt::format("[default: {}]", option.default_value));
    entry(left, std::move(lines));
  }
  // Written by hand, since the parser recognizes these two without a table row.
  entry("-h, --help", {"Print help"});
  entry("-V, --version", {"Print version"});
  out.pop_back();  // one blank line between entries, none at the end
  return out;
}

std::string cli_version_text(const CliCommand& command) { return fmt::format("{} {}\n", command.name, command.version); }

Result<Cli, CliExit> parse_cli(const std::vector<std::string>& args, const Environment& env) {
  // A named local keeps the table alive while the parser refers to it. The returned record or exit
  // owns its strings and paths, so nothing points back here.
  const CliCommand command = build_cli_command();
  return Parser(command, args, env).run();
}

Result<Cli, CliExit> parse_cli(int argc, const char* const* argv) {
  // The program name stays in the list because the parser skips the first element; an empty list
  // yields the defaults plus the environment.
  std::vector<std::string> args(argv, argv + argc);
  return parse_cli(args, process_environment());
}

}  // namespace morvi::config
