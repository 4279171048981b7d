// TLS set-up in each mode, its start-up log lines and errors, and the SIGHUP task it starts.

#include "app/setup_tls.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>

#include "acme/acme_cache.hpp"
#include "acme/acme_client.hpp"
#include "base/log.hpp"
#include "metrics/metrics.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/tls/cert_files.hpp"
#include "tls/tls_acceptor_setup.hpp"
#include "tls/tls_server_config.hpp"

namespace morvi::app {
namespace {

namespace asio = boost::asio;

// Blocking jobs run where they are posted: enough for start-up's one directory job.
net::BlockingPost inline_blocking_post() {
  return [](std::function<void()> job) { job(); };
}

// Whether a line at `level` holds `needle`.
bool logged_with(const log::CaptureForTest& capture, log::Level level, std::string_view needle) {
  for (const auto& record : capture.records()) {
    if (record.level == level && record.message.find(needle) != std::string::npos) return true;
  }
  return false;
}

// Points the ACME client at a closed loopback port for the test's lifetime, so the event
// task that set-up starts never reaches a real ACME server.
class ScopedAcmeDirectory {
 public:
  ScopedAcmeDirectory() { ::setenv(acme::kTestAcmeDirectoryEnv, kUrl, 1); }
  ~ScopedAcmeDirectory() { ::unsetenv(acme::kTestAcmeDirectoryEnv); }
  static constexpr const char* kUrl = "https://127.0.0.1:1/directory";
};

class SetupTlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tls::testing::OwnedKey key = tls::testing::OwnedKey::ec();
    cert_ = dir_.write("server.crt", tls::testing::cert_pem(tls::testing::make_cert(key, "relay", {0, "20300101000000Z"}).get()));
    key_ = dir_.write("server.key", tls::testing::key_pem(key));
  }

  config::ServerConfig static_config(bool tickets) {
    config::ServerConfig config;
    config.tls = config::TlsConfig{cert_, key_, tickets};
    config.tls_handshake_timeout_secs = 7;
    return config;
  }

  Result<TlsAcceptorHandle> run_setup(const config::ServerConfig& config) {
    std::optional<Result<TlsAcceptorHandle>> out;
    asio::co_spawn(
        io_, [&]() -> asio::awaitable<void> { out.emplace(co_await setup_tls(config, inline_blocking_post())); }, asio::detached);
    for (int i = 0; i < 100 && !out; ++i) {
      io_.run_for(std::chrono::milliseconds(50));
      io_.restart();
    }
    if (!out) return fail(Error("setup_tls did not finish"));
    return std::move(*out);
  }

  // Raises SIGHUP and runs the loop until `needle` was logged (or 5 s passed).
  bool sighup_logs(log::CaptureForTest& capture, log::Level level, const std::string& needle) {
    std::raise(SIGHUP);
    for (int i = 0; i < 100 && !capture.contains(level, needle); ++i) {
      io_.run_for(std::chrono::milliseconds(50));
      io_.restart();
    }
    return capture.contains(level, needle);
  }

  testing_support::TempDir dir_{"morvi-tls-"};
  std::string cert_;
  std::string key_;
  asio::io_context io_;
};

// Static mode: a setup with the timeout, the INFO line, the gauge, and a SIGHUP that
// reloads the files.
TEST_F(SetupTlsTest, StaticModeBuildsSetupAndReloadsOnSighup) {
  log::CaptureForTest capture;
  auto setup = run_setup(static_config(true));
  ASSERT_TRUE(setup) << setup.error().message();
  ASSERT_TRUE(*setup);
  EXPECT_EQ((*setup)->handshake_timeout, std::chrono::seconds(7));
  EXPECT_EQ((*setup)->acme_challenge_config, nullptr);
  EXPECT_EQ((*setup)->config->tickets_per_handshake(), 2);
  EXPECT_TRUE(capture.contains(log::Level::Info,
                               "TLS 1.3 enabled with static certificate (SIGHUP reloads it); resumption tickets on"));
  EXPECT_EQ(metrics::tls_cert_not_after_seconds().value(), 1893456000.0);
  EXPECT_TRUE(sighup_logs(capture, log::Level::Info, "SIGHUP: TLS certificate reloaded"));
}

TEST_F(SetupTlsTest, TicketsOffSaysSo) {
  log::CaptureForTest capture;
  auto setup = run_setup(static_config(false));
  ASSERT_TRUE(setup);
  EXPECT_EQ((*setup)->config->tickets_per_handshake(), 0);
  EXPECT_TRUE(capture.contains(log::Level::Info,
                               "TLS 1.3 enabled with static certificate (SIGHUP reloads it); resumption tickets off"));
}

// A certificate problem stops start-up with the loader's error, unchanged.
TEST_F(SetupTlsTest, UnusableCertificateStopsStartUp) {
  config::ServerConfig config = static_config(true);
  const std::string missing = (dir_.path() / "missing.crt").string();
  config.tls->cert_path = missing;
  auto setup = run_setup(config);
  ASSERT_FALSE(setup);
  EXPECT_EQ(setup.error().message(), "failed to load TLS certificate chain from " + missing);
}

// --no-tls: no setup, no file read, and a SIGHUP only says there is nothing to reload.
TEST_F(SetupTlsTest, NoTlsGivesNothingAndSighupOnlyLogs) {
  config::ServerConfig config;
  config.no_tls = true;
  config.bind_addr = SocketAddress::v4({127, 0, 0, 1}, 18443);
  config.dev_origin = "ws://127.0.0.1:18443";
  log::CaptureForTest capture;
  auto setup = run_setup(config);
  ASSERT_TRUE(setup) << setup.error().message();
  EXPECT_EQ(*setup, nullptr);
  EXPECT_TRUE(sighup_logs(capture, log::Level::Info, "SIGHUP: nothing to reload (no static certificate in use)"));
}

config::ServerConfig acme_config(const std::string& cache_dir, bool staging, std::uint16_t port) {
  config::ServerConfig config;
  config.bind_addr = SocketAddress::v4({127, 0, 0, 1}, port);
  config.acme.enabled = true;
  config.acme.domains = {"relay.example", "www.relay.example"};
  config.acme.contacts = {"ops@relay.example"};
  config.acme.cache_dir = cache_dir;
  config.acme.staging = staging;
  return config;
}

// Staging with an empty cache on port 8443, tickets switched off in a [server.tls] table
// without paths, and the test directory in use: the validation configuration exists, the
// cache directory is made 0700, the log names the directory actually used, and no advice
// about Let's Encrypt's staging or production directories is given.
TEST_F(SetupTlsTest, AcmeStagingWithEmptyCacheGivesAdviceAndChallengeConfig) {
  ScopedAcmeDirectory directory;
  const std::string cache = (dir_.path() / "state/acme").string();
  config::ServerConfig config = acme_config(cache, /*staging=*/true, 8443);
  config.tls = config::TlsConfig{std::nullopt, std::nullopt, /*session_tickets=*/false};
  log::CaptureForTest capture;
  auto setup = run_setup(config);
  ASSERT_TRUE(setup) << setup.error().message();
  ASSERT_TRUE(*setup);
  EXPECT_NE((*setup)->acme_challenge_config, nullptr);
  EXPECT_EQ((*setup)->config->tickets_per_handshake(), 0);
  struct stat st {};
  ASSERT_EQ(::stat(cache.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  EXPECT_TRUE(capture.contains(log::Level::Warn,
                               "ACME: listening on port 8443, but Let's Encrypt validates TLS-ALPN-01 on port 443 "
                               "only. Make sure public :443 is forwarded to this listener without TLS termination in "
                               "between."));
  EXPECT_TRUE(capture.contains(log::Level::Info,
                               "ACME: test ACME directory https://127.0.0.1:1/directory (MORVI_TEST_ACME_DIRECTORY), "
                               "domains [\"relay.example\", \"www.relay.example\"], cache " +
                                   cache));
  EXPECT_FALSE(logged_with(capture, log::Level::Info, "Let's Encrypt"));
  EXPECT_FALSE(logged_with(capture, log::Level::Warn, "staging certificates are NOT trusted"));
  EXPECT_TRUE(capture.contains(
      log::Level::Warn,
      "ACME: no certificate cached yet. TLS handshakes will FAIL until the ACME server issues one (usually under a "
      "minute). Issuance needs public DNS for [\"relay.example\", \"www.relay.example\"] pointing here and port "
      "443 reaching this listener directly."));
  EXPECT_FALSE(logged_with(capture, log::Level::Warn, "first production issuance"));
  EXPECT_TRUE(logged_with(capture, log::Level::Warn, ScopedAcmeDirectory::kUrl));
  EXPECT_TRUE(capture.contains(log::Level::Info, "ACME: resumption tickets off"));
}

// A cache bundle as the ACME client stores it: the certificate's key, then the certificate.
std::string cache_bundle() {
  tls::testing::OwnedKey key = tls::testing::OwnedKey::ec();
  return tls::testing::key_pem(key) + tls::testing::cert_pem(tls::testing::make_cert(key, "relay.example").get());
}

// Production on port 443 with a certificate already cached under this domain list and
// directory: no port warning and neither "no certificate" line; tickets on by default.
TEST_F(SetupTlsTest, AcmeProductionWithCachedCertificateIsQuiet) {
  ScopedAcmeDirectory directory;
  const std::string cache = (dir_.path() / "acme").string();
  config::ServerConfig config = acme_config(cache, /*staging=*/false, 443);
  std::filesystem::create_directory(cache);
  dir_.write("acme/" + acme::acme_cache_file_name("cert", config.acme.domains, "pem", ScopedAcmeDirectory::kUrl),
             cache_bundle());
  log::CaptureForTest capture;
  auto setup = run_setup(config);
  ASSERT_TRUE(setup) << setup.error().message();
  EXPECT_EQ((*setup)->config->tickets_per_handshake(), 2);
  EXPECT_TRUE(logged_with(capture, log::Level::Info, "ACME: test ACME directory https://127.0.0.1:1/directory"));
  EXPECT_FALSE(logged_with(capture, log::Level::Warn, "ACME: listening on port"));
  EXPECT_FALSE(logged_with(capture, log::Level::Warn, "no certificate cached yet"));
  EXPECT_FALSE(logged_with(capture, log::Level::Warn, "first production issuance"));
  EXPECT_TRUE(capture.contains(log::Level::Info, "ACME: resumption tickets on"));
}

// A cached certificate file that the ACME client cannot deploy (damaged, or not a file it can
// read) is no certificate: start-up says that none is cached, as for an empty cache.
TEST_F(SetupTlsTest, AcmeCachedFileThatCannotBeDeployedCountsAsNoCertificate) {
  ScopedAcmeDirectory directory;
  const std::string cache = (dir_.path() / "acme").string();
  config::ServerConfig config = acme_config(cache, /*staging=*/false, 443);
  const std::string name = acme::acme_cache_file_name("cert", config.acme.domains, "pem", ScopedAcmeDirectory::kUrl);
  const std::string damaged = "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydGlmaWNhdGU=\n-----END CERTIFICATE-----\n";
  for (const bool directory_at_path : {false, true}) {
    SCOPED_TRACE(directory_at_path ? "a directory" : "a damaged file");
    std::filesystem::remove_all(cache);
    std::filesystem::create_directory(cache);
    if (directory_at_path) {
      std::filesystem::create_directory(cache + "/" + name);
    } else {
      dir_.write("acme/" + name, damaged);
    }
    log::CaptureForTest capture;
    auto setup = run_setup(config);
    ASSERT_TRUE(setup) << setup.error().message();
    EXPECT_TRUE(logged_with(capture, log::Level::Warn, "ACME: no certificate cached yet."));
  }
}

// Production with a certificate cached only for the other directory: it does not count.
TEST_F(SetupTlsTest, AcmeCertificateOfAnotherDirectoryDoesNotCount) {
  const std::string cache = (dir_.path() / "acme").string();
  config::ServerConfig config = acme_config(cache, /*staging=*/false, 443);
  std::filesystem::create_directory(cache);
  dir_.write("acme/" + acme::acme_cache_file_name("cert", config.acme.domains, "pem", acme::kLetsEncryptStagingDirectory), "x");
  ScopedAcmeDirectory directory;
  log::CaptureForTest capture;
  auto setup = run_setup(config);
  ASSERT_TRUE(setup) << setup.error().message();
  EXPECT_TRUE(logged_with(capture, log::Level::Warn, "no certificate cached yet"));
}

// What start-up says of each directory, with and without a cached certificate: Let's
// Encrypt's limits only for its production directory, the untrusted certificates only for
// its staging directory, and the test directory by its URL.
TEST(AcmeDirectoryAdvice, EachDirectoryIsNamedWithItsOwnAdvice) {
  const std::string empty_cache =
      " issues one (usually under a minute). Issuance needs public DNS for [\"relay.example\"] pointing here and "
      "port 443 reaching this listener directly.";
  const std::string production_limit =
      "ACME: first production issuance. Let's Encrypt allows only 5 failed validations per host name per hour; set "
      "`staging = true` first if this host has not been tested.";
  const std::string staging_untrusted =
      "ACME: staging certificates are NOT trusted by clients; switch staging off once issuance works";
  struct Case {
    const char* name;
    bool staging;
    std::optional<std::string> test_directory;
    bool cert_cached;
    std::vector<std::pair<log::Level, std::string>> lines;
  };
  const Case cases[] = {
      {"production, empty cache", false, std::nullopt, false,
       {{log::Level::Info, "ACME: Let's Encrypt production directory, domains [\"relay.example\"], cache /c"},
        {log::Level::Warn, "ACME: no certificate cached yet. TLS handshakes will FAIL until Let's Encrypt" + empty_cache},
        {log::Level::Warn, production_limit}}},
      {"production, cached", false, std::nullopt, true,
       {{log::Level::Info, "ACME: Let's Encrypt production directory, domains [\"relay.example\"], cache /c"}}},
      {"staging, empty cache", true, std::nullopt, false,
       {{log::Level::Info, "ACME: Let's Encrypt STAGING directory, domains [\"relay.example\"], cache /c"},
        {log::Level::Warn, staging_untrusted},
        {log::Level::Warn, "ACME: no certificate cached yet. TLS handshakes will FAIL until Let's Encrypt" + empty_cache}}},
      {"test directory, not staging, empty cache", false, "https://127.0.0.1:14000/dir", false,
       {{log::Level::Info,
         "ACME: test ACME directory https://127.0.0.1:14000/dir (MORVI_TEST_ACME_DIRECTORY), domains "
         "[\"relay.example\"], cache /c"},
        {log::Level::Warn, "ACME: no certificate cached yet. TLS handshakes will FAIL until the ACME server" +
                               empty_cache}}},
      {"test directory, staging, cached", true, "https://127.0.0.1:14000/dir", true,
       {{log::Level::Info,
         "ACME: test ACME directory https://127.0.0.1:14000/dir (MORVI_TEST_ACME_DIRECTORY), domains "
         "[\"relay.example\"], cache /c"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log::CaptureForTest capture;
    log_acme_directory_advice(acme::choose_acme_directory(c.staging, c.test_directory), {"relay.example"}, "/c",
                              c.cert_cached);
    std::vector<std::pair<log::Level, std::string>> logged;
    for (const auto& record : capture.records()) logged.emplace_back(record.level, record.message);
    EXPECT_EQ(logged, c.lines);
  }
}

TEST(AcmeDirectoryAdvice, TheTestDirectoryWinsOverStaging) {
  EXPECT_EQ(acme::choose_acme_directory(false, std::nullopt).url, "https://acme-v02.api.letsencrypt.org/directory");
  EXPECT_EQ(acme::choose_acme_directory(true, std::nullopt).url,
            "https://acme-staging-v02.api.letsencrypt.org/directory");
  EXPECT_EQ(acme::choose_acme_directory(true, "https://127.0.0.1:1/d").url, "https://127.0.0.1:1/d");
  EXPECT_TRUE(acme::choose_acme_directory(false, std::nullopt).lets_encrypt_production());
  EXPECT_FALSE(acme::choose_acme_directory(false, "https://127.0.0.1:1/d").lets_encrypt_production());
}

// A cache directory reached through a symbolic link stops start-up, target directory or not.
TEST_F(SetupTlsTest, AcmeSymlinkedCacheDirStopsStartUp) {
  ScopedAcmeDirectory directory;
  const std::string link = (dir_.path() / "link").string();
  std::filesystem::create_directory(dir_.path() / "real");
  std::filesystem::create_directory_symlink(dir_.path() / "real", link);
  auto setup = run_setup(acme_config(link, /*staging=*/true, 443));
  ASSERT_FALSE(setup);
  EXPECT_EQ(setup.error().message(), "ACME cache_dir " + link +
                                         " is a symlink; refusing to follow it. Point cache_dir at the real directory.");
}

}  // namespace
}  // namespace morvi::app
