// TLS set-up in each mode, its start-up log lines and errors, and the SIGHUP task it starts.

#include "tls/setup_tls.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include <csignal>
#include <optional>

#include "base/log.hpp"
#include "metrics/metrics.hpp"
#include "tests/tls/cert_files.hpp"
#include "tls/tls_acceptor_setup.hpp"
#include "tls/tls_server_config.hpp"

namespace morvi::tls {
namespace {

namespace asio = boost::asio;

class SetupTlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::OwnedKey key = testing::OwnedKey::ec();
    cert_ = dir_.write("server.crt", testing::cert_pem(testing::make_cert(key, "relay", {0, "20300101000000Z"}).get()));
    key_ = dir_.write("server.key", testing::key_pem(key));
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
        io_, [&]() -> asio::awaitable<void> { out.emplace(co_await setup_tls(config)); }, asio::detached);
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

  testing::TempDir dir_;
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
  config.tls->cert_path = dir_.path("missing.crt");
  auto setup = run_setup(config);
  ASSERT_FALSE(setup);
  EXPECT_EQ(setup.error().message(), "failed to load TLS certificate chain from " + dir_.path("missing.crt"));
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

}  // namespace
}  // namespace morvi::tls
