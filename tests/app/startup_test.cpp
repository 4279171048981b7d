// Start-up pieces that can be checked without a process: the overrides, the default relay
// identity path, the loopback tests, admission, the plaintext binding and the decoy checks.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <new>
#include <system_error>
#include <thread>

#include "app/admission.hpp"
#include "app/build_server_state.hpp"
#include "app/panic_hook.hpp"
#include "app/startup_steps.hpp"
#include "base/blake3_hash.hpp"
#include "base/hex.hpp"
#include "base/log.hpp"
#include "base/panic.hpp"
#include "identity/qr_text.hpp"
#include "metrics/metrics.hpp"
#include "tests/support/temp_dir.hpp"

namespace morvi::app {
namespace {

// Where the configuration of these checks came from: nowhere near their temporary roots.
const std::filesystem::path kConfigFile = "/etc/morvi/server.toml";

// With a configuration path, the key file goes in the same directory, relative prefixes are kept,
// and a bare file name gives a bare key name. With no path, the second argument decides: true
// gives /etc/morvi, false the current directory.
TEST(DefaultRelayIdentityPath, FollowsTheConfigFileAsWritten) {
  EXPECT_EQ(default_relay_identity_path("conf/dev/server.toml", true), "conf/dev/relay_identity.key");
  EXPECT_EQ(default_relay_identity_path("../x/server.toml", false), "../x/relay_identity.key");
  EXPECT_EQ(default_relay_identity_path("server.toml", true), "relay_identity.key");
  EXPECT_EQ(default_relay_identity_path("/srv/morvi/s.toml", false), "/srv/morvi/relay_identity.key");
  EXPECT_EQ(default_relay_identity_path(std::nullopt, true), "/etc/morvi/relay_identity.key");
  EXPECT_EQ(default_relay_identity_path(std::nullopt, false), "./relay_identity.key");
}

// A hint run as written must read the configuration the relay was started with; a shell
// takes the path back as one word, whatever it holds.
TEST(RelayCommand, CarriesTheConfigFileAsOneShellWord) {
  // No path and an empty path are different inputs: the first leaves out -c, the second must still
  // pass an empty word as ''. Inside single quotes $ and ; stay literal, and a quote in the path
  // is written as '\'' (close, escaped quote, reopen).
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {std::nullopt, "morvi-server"},
      {"/etc/morvi/server.toml", "morvi-server -c /etc/morvi/server.toml"},
      {"conf/dev-1/server.toml", "morvi-server -c conf/dev-1/server.toml"},
      {"/srv/my relay/server.toml", "morvi-server -c '/srv/my relay/server.toml'"},
      {"/srv/it's/s.toml", "morvi-server -c '/srv/it'\\''s/s.toml'"},
      {"/srv/$HOME;rm", "morvi-server -c '/srv/$HOME;rm'"},
      {"", "morvi-server -c ''"},
  };
  for (const auto& [config, expected] : cases) EXPECT_EQ(relay_command(config), expected) << expected;
}

TEST(CliOverrides, NoTlsDropsCertificateSourcesWithOneWarning) {
  config::ServerConfig config;
  // Both certificate sources are set, so the checks below show that --no-tls clears each of them.
  config.tls = config::TlsConfig{"/c.pem", "/k.pem", true};
  config.acme.enabled = true;
  config::Cli cli;
  cli.no_tls = true;
  cli.insecure_public_plaintext = true;
  cli.bind = SocketAddress::v4({127, 0, 0, 1}, 9999);
  cli.public_port = 443;
  {
    // This capture ends with its block, before the quiet one is set up, so the warning from here
    // cannot appear among the records of the second half.
    log::CaptureForTest capture;
    apply_cli_overrides(config, cli);
    EXPECT_TRUE(capture.contains(log::Level::Warn,
                                 "--no-tls given: ignoring [server.tls] / [server.acme] from the config file"));
  }
  EXPECT_FALSE(config.tls.has_value());
  EXPECT_FALSE(config.acme.enabled);
  EXPECT_TRUE(config.no_tls);
  EXPECT_TRUE(config.insecure_public_plaintext);
  EXPECT_EQ(config.bind_addr.port(), 9999);
  EXPECT_EQ(config.public_port, 443);

  // A command line that sets nothing must leave the defaults alone and log nothing at all.
  config::ServerConfig plain;
  log::CaptureForTest quiet;
  apply_cli_overrides(plain, config::Cli{});
  EXPECT_FALSE(plain.no_tls);
  EXPECT_TRUE(quiet.records().empty());
}

TEST(Loopback, MetricsTestAndPeerTestDifferOnMappedAddresses) {
  EXPECT_TRUE(is_plain_loopback(*SocketAddress::parse("127.9.9.9:1")));
  EXPECT_TRUE(is_plain_loopback(*SocketAddress::parse("[::1]:1")));
  EXPECT_FALSE(is_plain_loopback(*SocketAddress::parse("[::ffff:127.0.0.1]:1")));
  EXPECT_FALSE(is_plain_loopback(*SocketAddress::parse("10.0.0.1:1")));
  EXPECT_TRUE(is_loopback_peer(boost::asio::ip::make_address("::ffff:127.0.0.1")));
  EXPECT_TRUE(is_loopback_peer(boost::asio::ip::make_address("127.0.0.2")));
  EXPECT_TRUE(is_loopback_peer(boost::asio::ip::make_address("::1")));
  EXPECT_FALSE(is_loopback_peer(boost::asio::ip::make_address("::ffff:10.0.0.1")));
  EXPECT_FALSE(is_loopback_peer(boost::asio::ip::make_address("192.0.2.1")));
}

TEST(Admission, ProxyPeerCheckComesBeforeTheCaps) {
  // A cap of one lets a single admitted connection bring the limiter to its limit.
  auto limiter = net::ConnectionLimiter::create(net::LimiterCaps{.max_connections = 1});
  const auto before = metrics::gather_text();
  log::CaptureForTest capture;
  auto refused = admit_connection(*limiter, boost::asio::ip::make_address("192.0.2.1"), true);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "proxy_not_loopback");
  EXPECT_TRUE(capture.contains(log::Level::Warn,
                               "Refused a connection: proxy_protocol is on and the peer is not on loopback"));
  // The refused peer was never counted, so peers turned away by the proxy check cannot use up the
  // cap.
  EXPECT_EQ(limiter->counts().total, 0u);

  // A mapped loopback peer passes the proxy check and takes the only slot. The result stays in
  // scope so that the slot is still taken when the next connection is tried.
  auto first = admit_connection(*limiter, boost::asio::ip::make_address("::ffff:127.0.0.1"), true);
  ASSERT_TRUE(first.ok());
  // The proxy flag is off here, so this refusal can come only from the caps. It is logged at
  // Debug, the proxy refusal above at Warn.
  auto second = admit_connection(*limiter, boost::asio::ip::make_address("127.0.0.1"), false);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), "max_connections");
  EXPECT_TRUE(capture.contains(log::Level::Debug, "Refusing connection: max_connections"));
  const std::string after = metrics::gather_text();
  // The reason returned to the caller is also the label of the rejection counter. Only the
  // presence of both series is checked, not their values.
  EXPECT_NE(after.find("morvi_rejections_total{reason=\"max_connections\"}"), std::string::npos);
  EXPECT_NE(after.find("morvi_rejections_total{reason=\"proxy_not_loopback\"}"), std::string::npos);
}

TEST(NoTlsBinding, IsBlake3OfLabelAndCanonicalOrigin) {
  config::ServerConfig config;
  config.dev_origin = "ws://127.0.0.1:18443";
  auto binding = no_tls_binding_for(config);
  ASSERT_TRUE(binding.ok());
  // Hand-assembled input, hashed with the plain BLAKE3 of base (itself checked against b3sum).
  std::string input = "morvi/conn-binding/no-tls/v1";
  // The zero byte between label and origin is part of the hashed input. It has to be pushed on its
  // own, because appending a C string stops at its terminator.
  input.push_back('\0');
  input += "ws://127.0.0.1:18443";
  EXPECT_EQ(*binding, blake3(as_bytes(input)));
  config.dev_origin = "WS://127.0.0.1:18443/some/path";
  auto same = no_tls_binding_for(config);
  ASSERT_TRUE(same.ok());
  EXPECT_EQ(*same, *binding);

  // A missing origin and a malformed one fail with different messages, so an operator can tell
  // which it is.
  config.dev_origin.reset();
  EXPECT_EQ(no_tls_binding_for(config).error().message(), "--no-tls requires [server] dev_origin");
  config.dev_origin = "not an origin";
  EXPECT_EQ(no_tls_binding_for(config).error().message(), "dev_origin must look like \"ws://127.0.0.1:18443\"");
}

TEST(DecoyChecks, WebsocketPathTable) {
  // The check is about form only: punctuation, percent escapes and the text CHANGE-ME all pass.
  for (const char* good : {"/", "/ws", "/a~b!$&'()*+,;=:@%20", "/CHANGE-ME"}) {
    EXPECT_TRUE(check_websocket_path(good).ok()) << good;
  }
  // These are refused for different reasons but share one message: empty, no leading slash, query,
  // fragment, space, UTF-8 bytes above ASCII, and the control characters tab and DEL.
  for (const char* bad : {"", "ws", "/a?b", "/a#b", "/a b", "/caf\xc3\xa9", "/tab\t", "/del\x7f"}) {
    auto checked = check_websocket_path(bad);
    ASSERT_FALSE(checked.ok()) << bad;
    EXPECT_EQ(checked.error().message(),
              "[server] websocket_path must start with '/' and be plain ASCII without '?', '#' or spaces");
  }
}

TEST(DecoyChecks, HeaderRootAndTimeout) {
  config::ServerConfig config;
  // Spaces and tabs around the header are trimmed before it is judged. That is why three spaces
  // below count as empty, while a tab inside the text is refused.
  config.decoy.server_header = "  nginx/1.24.0 \t";
  auto settings = checked_decoy_settings(config, kConfigFile);
  ASSERT_TRUE(settings.ok());
  EXPECT_EQ(settings->server_header, "nginx/1.24.0");

  for (const char* bad : {"   ", "a\tb", "caf\xc3\xa9"}) {
    config.decoy.server_header = bad;
    auto refused = checked_decoy_settings(config, kConfigFile);
    ASSERT_FALSE(refused.ok()) << bad;
    EXPECT_EQ(refused.error().message(), "[server.decoy] server_header must be non-empty printable ASCII");
  }
  // The header is made valid again, or its error could hide the one wanted next. The decoy is
  // switched off from here on, which shows that the timeout and root are checked even when it is
  // disabled.
  config.decoy.server_header = "nginx";
  config.decoy.enabled = false;
  config.decoy.write_timeout_secs = 0;
  EXPECT_EQ(checked_decoy_settings(config, kConfigFile).error().message(), "[server.decoy] write_timeout_secs must be > 0");
  config.decoy.write_timeout_secs = 30;

  const testing_support::TempDir temp("morvi-root-");
  const std::filesystem::path& dir = temp.path();
  // The temporary stream closes at the end of the statement, so the file exists before the root
  // check looks at it.
  std::ofstream(dir / "file") << "x";
  config.decoy.root = "relative/dir";
  EXPECT_EQ(checked_decoy_settings(config, kConfigFile).error().message(), "[server.decoy] root must be an absolute path: relative/dir");
  config.decoy.root = (dir / "file").string();
  EXPECT_EQ(checked_decoy_settings(config, kConfigFile).error().message(),
            "[server.decoy] root " + (dir / "file").string() + " is not a directory");
  config.decoy.root = (dir / "missing").string();
  // Finding the prefix at position 0 is a starts-with test; the reason after "unusable: " is left
  // open.
  EXPECT_EQ(checked_decoy_settings(config, kConfigFile).error().message().rfind(
                "[server.decoy] root " + (dir / "missing").string() + " unusable: ", 0),
            0u);
  // The root comes back in canonical form, without the dot and the trailing slash. The expected
  // value is canonical too, as the temporary directory may itself be reached through a symlink.
  config.decoy.root = (dir / "." / "").string();
  auto with_root = checked_decoy_settings(config, kConfigFile);
  ASSERT_TRUE(with_root.ok());
  EXPECT_EQ(with_root->root, std::filesystem::canonical(dir));
}

TEST(DecoyChecks, HostChoice) {
  config::ServerConfig config;
  EXPECT_EQ(configured_decoy_host(config), std::nullopt);
  // The first ACME domain is the fallback host, lowercased and without its trailing dot.
  config.acme.domains = {"B.example.net.", "c.example.net"};
  EXPECT_EQ(configured_decoy_host(config), "b.example.net");
  config.decoy.host = " . ";
  EXPECT_EQ(configured_decoy_host(config), std::nullopt);  // an empty host does not fall back
}

TEST(PanicHook, LogsOnlyTheLocation) {
  std::exception_ptr caught;
  unsigned panic_line = 0;
  try {
    // The panic call must stay on the line directly below this one, or the expected location is
    // wrong.
    panic_line = __LINE__ + 1;
    panic("secret client data");
  } catch (...) {
    caught = std::current_exception();
  }
  const std::string location = panic_location(caught);
  EXPECT_EQ(location, std::string(__FILE__) + ":" + std::to_string(panic_line));
  // Another exception type is placed where it was caught.
  const auto other = std::make_exception_ptr(std::runtime_error("secret"));
  // A runtime_error carries no location, so the line of the panic_location call is expected; that
  // call must stay directly below.
  const unsigned catch_line = __LINE__ + 1;
  EXPECT_EQ(panic_location(other), std::string(__FILE__) + ":" + std::to_string(catch_line));
  log::CaptureForTest capture;
  log_panic_location(location);
  ASSERT_EQ(capture.records().size(), 1u);
  EXPECT_EQ(capture.records()[0].level, log::Level::Error);
  EXPECT_EQ(capture.records()[0].message, "panic at " + location + " (message withheld)");
  EXPECT_EQ(capture.records()[0].message.find("secret"), std::string::npos);
}

// What reaches the top of the process is logged by what it is: a Panic by its location alone,
// anything else by its type and text, so that the log says why the relay stopped.
TEST(PanicHook, UncaughtTextSaysWhatWasThrown) {
  // Runs the callable and hands back what it threw; the pointer is empty if nothing was thrown.
  const auto thrown = [](auto&& raise) {
    try {
      raise();
    } catch (...) {
      return std::current_exception();
    }
    return std::exception_ptr{};
  };
  // As above, the line that panics must directly follow this one.
  const unsigned panic_line = __LINE__ + 1;
  const auto panicked = thrown([] { panic("secret client data"); });
  struct Case {
    std::exception_ptr caught;
    std::string text;
  };
  // The text after the type is what(): system_error joins its prefix and the errno text, and
  // bad_alloc repeats its own name. An int has no what(), so only its type is logged.
  const Case cases[] = {
      {panicked, "panic at " + std::string(__FILE__) + ":" + std::to_string(panic_line) + " (message withheld)"},
      {thrown([] { throw std::system_error(EMFILE, std::system_category(), "epoll"); }),
       "uncaught exception std::system_error: epoll: Too many open files"},
      {thrown([] { throw std::bad_alloc(); }), "uncaught exception std::bad_alloc: std::bad_alloc"},
      {thrown([] { throw 7; }), "uncaught exception int"},
      {nullptr, "terminate called without an active exception"},
  };
  for (const Case& c : cases) EXPECT_EQ(uncaught_text(c.caught), c.text);
}

// std::terminate (here an exception escaping a thread) logs what was thrown and ends the
// process with status 101.
TEST(PanicHook, TerminateLogsTheExceptionAndExitsWith101) {
  // The threadsafe style runs the test binary afresh for the child instead of only forking, which
  // matters because the statement starts a thread.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The statement runs in a child process, so the installed log and hook do not touch the other
  // tests. The expected text is matched against the child's standard error, hence that sink
  // without colours.
  EXPECT_EXIT(
      {
        log::Options options;
        options.filter = log::Filter::parse("error");
        options.sink = log::Sink::Stderr;
        options.colours = false;
        log::install(std::move(options));
        install_panic_hook();
        std::thread([] { throw std::system_error(EMFILE, std::system_category(), "epoll"); }).join();
      },
      ::testing::ExitedWithCode(kExitFatal), "uncaught exception std::system_error: epoll: Too many open files");
}

TEST(KnockShare, SixteenthOfTheBudgetWithAFloor) {
  // 16777216 / 16 = 1048576. The division rounds down: 81935 gives 5120 and 81936 gives 5121. For
  // 5120 a sixteenth would be 320, so the floor of 5120 applies, here the whole budget.
  EXPECT_EQ(knock_sender_share(16777216), 1048576u);
  EXPECT_EQ(knock_sender_share(81935), 5120u);
  EXPECT_EQ(knock_sender_share(81936), 5121u);
  EXPECT_EQ(knock_sender_share(5120), 5120u);
}

TEST(QrText, QuietZoneSizeColoursAndInversion) {
  // A 3x3 pattern: dark diagonal.
  const identity::QrCode code(3, 1, {true, false, false, false, true, false, false, false, true});
  const std::string plain = identity::render_qr_text(code, false);
  const std::string coloured = identity::render_qr_text(code, true);
  // (n + 9) / 2 = 6 lines of n + 8 = 11 cells.
  std::vector<std::string> lines;
  // Each line must end in a newline: without one, end would be npos and end + 1 would wrap to 0,
  // starting the walk over.
  for (std::size_t start = 0; start < plain.size();) {
    const std::size_t end = plain.find('\n', start);
    lines.push_back(plain.substr(start, end - start));
    start = end + 1;
  }
  // Four quiet modules on each side make 3 + 8 = 11 rows. A text line holds two rows, so the odd
  // last row needs a sixth line.
  ASSERT_EQ(lines.size(), 6u);
  // Piped: light modules are drawn, so the quiet zone is full blocks.
  EXPECT_EQ(lines[0], std::string() + [] {
    std::string row;
    for (int i = 0; i < 11; ++i) row += "\u2588";
    return row;
  }());
  // Line 2 covers rows 0 and 1: column 4 is dark over light, inverted to light over dark.
  std::string expected_row2;
  for (int i = 0; i < 4; ++i) expected_row2 += "\u2588";
  expected_row2 += "\u2584";  // x=0: top dark (inverted: light), bottom light (inverted: dark)
  expected_row2 += "\u2580";  // x=1: top light, bottom dark -> inverted: top drawn
  expected_row2 += "\u2588";  // x=2: both light
  for (int i = 0; i < 4; ++i) expected_row2 += "\u2588";
  EXPECT_EQ(lines[2], expected_row2);
  EXPECT_EQ(plain.find('\x1b'), std::string::npos);
  // On a terminal: every line wrapped in colours, modules not inverted.
  EXPECT_EQ(coloured.rfind("\x1b[30;107m", 0), 0u);
  // The same two rows without inversion: four quiet spaces, x=0 dark on top, x=1 dark below, then
  // x=2 and the right quiet zone as five spaces. The bright background shows the light modules.
  EXPECT_NE(coloured.find("\x1b[30;107m    \u2580\u2584     \x1b[0m\n"), std::string::npos) << coloured;
}

}  // namespace
}  // namespace morvi::app
