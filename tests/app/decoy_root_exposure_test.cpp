// A decoy root that is, or holds, one of the relay's own files or directories is refused at
// start-up with a message naming the root and what it holds; roots beside them, inside the
// configuration directory, or off by a name prefix pass.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include "app/build_server_state.hpp"
#include "tests/support/temp_dir.hpp"

namespace morvi::app {
namespace {

namespace fs = std::filesystem;

// Runs checked_decoy_settings against a real directory tree, built afresh for each test under a
// temporary directory. SetUp lays out the directories, the files and one symlink, and points the
// configuration at an identity key. refusal() then writes the root into that shared configuration
// and turns the result into an optional message, which the tests compare with the full text from
// message(). Changes to config_ last until the test ends, so the table test puts the old value
// back after each case.
class DecoyRootExposure : public ::testing::Test {
 protected:
  void SetUp() override {
    // "et" begins the name "etc" without being its parent, so comparing paths as plain text
    // instead of by component would refuse it.
    for (const char* dir : {"etc/www", "et", "www", "keys", "secure", "acme", "queue", "tls", "real"}) {
      fs::create_directories(base_ / dir);
    }
    // Neither keys/relay_identity.chain nor queue/queue.bin is created, yet cases below expect a
    // refusal for them: the check has to work from the configured paths, not from what is on disk.
    for (const char* file : {"etc/server.toml", "keys/relay_identity.key", "secure/seed.key", "tls/key.pem",
                             "real/server.toml", "queue/queue.key"}) {
      std::ofstream(base_ / file) << "x";
    }
    fs::create_symlink(base_ / "secure" / "seed.key", base_ / "keys" / "linked.key");
    config_.relay_identity_path = (base_ / "keys" / "relay_identity.key").string();
  }

  // The start-up check's verdict for `root`: none when accepted, else the message.
  std::optional<std::string> refusal(const fs::path& root, const fs::path& config_file) {
    // The root goes in exactly as given, with no normalising, because the message is expected to
    // repeat it that way.
    config_.decoy.root = root.string();
    auto checked = checked_decoy_settings(config_, config_file);
    if (checked) return std::nullopt;
    return checked.error().message();
  }
  std::string message(const fs::path& root, const fs::path& contained) {
    return "[server.decoy] root " + root.string() + " must not contain " + contained.string();
  }

  // Must stay declared before base_: members are initialised in declaration order, and base_ reads
  // temp_.path().
  const testing_support::TempDir temp_{"morvi-root-exposure-"};
  const fs::path base_ = temp_.path();
  config::ServerConfig config_;
};

TEST_F(DecoyRootExposure, RootsHoldingTheRelaysFilesAreRefused) {
  const fs::path config_file = base_ / "etc" / "server.toml";
  struct Case {
    const char* name;
    std::function<void(config::ServerConfig&)> setup;
    fs::path root;
    std::optional<fs::path> contained;  // none: accepted
  };
  // The root base_ also holds the identity key, but its expected message names etc: the
  // configuration directory is reported ahead of the key.
  const Case cases[] = {
      {"config directory itself", {}, base_ / "etc", base_ / "etc"},
      {"above the config directory", {}, base_, base_ / "etc"},
      {"inside the config directory", {}, base_ / "etc" / "www", std::nullopt},
      {"a name prefix of the config directory", {}, base_ / "et", std::nullopt},
      {"beside everything", {}, base_ / "www", std::nullopt},
      {"identity key", {}, base_ / "keys", base_ / "keys" / "relay_identity.key"},
      {"chain file beside a linked key",
       [&](config::ServerConfig& c) { c.relay_identity_path = (base_ / "keys" / "linked.key").string(); },
       base_ / "keys", base_ / "keys" / "relay_identity.chain"},
      {"the key a link leads to",
       [&](config::ServerConfig& c) { c.relay_identity_path = (base_ / "keys" / "linked.key").string(); },
       base_ / "secure", base_ / "secure" / "seed.key"},
      {"ACME cache in use",
       [&](config::ServerConfig& c) {
         c.acme.enabled = true;
         c.acme.cache_dir = (base_ / "acme").string();
       },
       base_ / "acme", base_ / "acme"},
      {"ACME cache not in use", [&](config::ServerConfig& c) { c.acme.cache_dir = (base_ / "acme").string(); },
       base_ / "acme", std::nullopt},
      {"queue file not yet written",
       [&](config::ServerConfig& c) { c.offline_queue.persist_path = (base_ / "queue" / "queue.bin").string(); },
       base_ / "queue", base_ / "queue" / "queue.bin"},
      {"queue key",
       [&](config::ServerConfig& c) { c.offline_queue.persist_key_path = (base_ / "queue" / "queue.key").string(); },
       base_ / "queue", base_ / "queue" / "queue.key"},
      {"certificate key",
       [&](config::ServerConfig& c) {
         c.tls = config::TlsConfig{};
         c.tls->key_path = (base_ / "tls" / "key.pem").string();
       },
       base_ / "tls", base_ / "tls" / "key.pem"},
      {"the public certificate alone",
       [&](config::ServerConfig& c) {
         // The certificate lies under the root www and the key outside it, so acceptance here
         // shows that only the key's path counts against a root.
         c.tls = config::TlsConfig{};
         c.tls->cert_path = (base_ / "www" / "cert.pem").string();
         c.tls->key_path = (base_ / "tls" / "key.pem").string();
       },
       base_ / "www", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this copy, settings would leak into later cases: acme.enabled, set by "ACME cache in
    // use", would still be true in "ACME cache not in use" and turn its acceptance into a refusal.
    config::ServerConfig saved = config_;
    // Calling an empty std::function throws, so cases with {} skip the call and run on the
    // configuration from SetUp.
    if (c.setup) c.setup(config_);
    const auto verdict = refusal(c.root, config_file);
    if (c.contained) {
      EXPECT_EQ(verdict, message(c.root, *c.contained));
    } else {
      EXPECT_EQ(verdict, std::nullopt);
    }
    config_ = saved;
  }
}

TEST_F(DecoyRootExposure, ConfigurationFileLinkedFromElsewhere) {
  fs::create_directories(base_ / "conf");
  fs::create_symlink(base_ / "real" / "server.toml", base_ / "conf" / "server.toml");
  // For a linked configuration file the target itself is named, real/server.toml, whereas the
  // link's own directory, conf, is guarded as a whole, as the second check shows.
  EXPECT_EQ(refusal(base_ / "real", base_ / "conf" / "server.toml"),
            message(base_ / "real", base_ / "real" / "server.toml"));
  // The root is named as configured, the contained path in its canonical form.
  EXPECT_EQ(refusal(base_ / "conf" / "..", base_ / "conf" / "server.toml"),
            message(base_ / "conf" / "..", base_ / "conf"));
}

}  // namespace
}  // namespace morvi::app
