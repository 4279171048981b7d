// The queue file is read and deleted at start-up and replaced by every save: a persist_path
// that names one of the relay's own files or its certificate (a one-character slip) is refused
// before the restore touches it; paths beside those files pass.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include "app/build_server_state.hpp"
#include "app/relay_private_paths.hpp"
#include "tests/support/temp_dir.hpp"

namespace morvi::app {
namespace {

namespace fs = std::filesystem;

// Checks check_queue_data_path against a temporary tree that holds a relay's own files and a
// configuration pointing at them. Each row of the table gives a candidate path and the refusal
// expected, if any; refusal() turns the check's Status into an optional text, and message() builds
// the text to compare it with. The guarded files are worked out from config_ on each call, so a
// row can change config_ first. The rows share that one object, and the loop puts it back after
// each of them.
class QueueDataPath : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* dir : {"etc", "keys", "tls", "acme", "acme2", "data"}) fs::create_directories(base_ / dir);
    for (const char* file : {"etc/server.toml", "keys/relay_identity.key", "keys/relay_identity.chain", "tls/key.pem",
                             "tls/cert.pem", "acme/cert.pem"}) {
      std::ofstream(base_ / file) << "x";
    }
    // Only the key's path is configured, so the refusals expected for relay_identity.chain and
    // relay_identity.chain.prev have to follow from this one setting.
    config_.relay_identity_path = (base_ / "keys" / "relay_identity.key").string();
    // config_.tls must hold a value before the next two lines write through it.
    config_.tls = config::TlsConfig{};
    config_.tls->key_path = (base_ / "tls" / "key.pem").string();
    config_.tls->cert_path = (base_ / "tls" / "cert.pem").string();
    config_.acme.enabled = true;
    config_.acme.cache_dir = (base_ / "acme").string();
  }

  // The check's verdict for `persist_path` as the key checks resolve it (links followed):
  // none when accepted, else the message.
  std::optional<std::string> refusal(const fs::path& persist_path) {
    // weakly_canonical accepts a path whose last parts do not exist, such as data/queue.bin;
    // canonical would throw on it.
    const fs::path resolved = fs::weakly_canonical(persist_path);
    Status checked = check_queue_data_path(persist_path.string(), resolved, queue_guarded_files(config_, config_file_));
    if (checked) return std::nullopt;
    return checked.error().message();
  }
  // The candidate appears as it was given and the relay's file as resolved: for the link,
  // ".../data/link.bin names the relay's own .../keys/relay_identity.key".
  std::string message(const fs::path& persist_path, std::string_view relation, const fs::path& own) {
    return "offline_queue.persist_path " + persist_path.string() + " " + std::string(relation) +
           " the relay's own " + fs::weakly_canonical(own).string() +
           ": the queue file is deleted when read and replaced when saved, so it needs a path of its own";
  }

  // Members are initialised in declaration order, so temp_ must stay before base_, and base_
  // before config_file_.
  const testing_support::TempDir temp_{"morvi-queue-path-"};
  const fs::path base_ = temp_.path();
  const fs::path config_file_ = base_ / "etc" / "server.toml";
  config::ServerConfig config_;
};

TEST_F(QueueDataPath, TheRelaysOwnFilesAreRefusedAndPathsBesideThemPass) {
  fs::create_symlink(base_ / "keys" / "relay_identity.key", base_ / "data" / "link.bin");
  struct Case {
    const char* name;
    std::function<void(config::ServerConfig&)> setup;
    fs::path persist_path;
    // The first part is the relation the message states: "names" for the guarded path itself,
    // "lies in" for a path below a guarded directory.
    std::optional<std::pair<std::string_view, fs::path>> refused;  // none: accepted
  };
  // acme2/queue.bin and cert.pem.queue begin with the text of a guarded path yet must pass, so a
  // plain string prefix test would fail these rows.
  const Case cases[] = {
      {"configuration file", {}, base_ / "etc" / "server.toml", {{"names", base_ / "etc" / "server.toml"}}},
      {"identity seed", {}, base_ / "keys" / "relay_identity.key", {{"names", base_ / "keys" / "relay_identity.key"}}},
      {"identity seed through a link", {}, base_ / "data" / "link.bin",
       {{"names", base_ / "keys" / "relay_identity.key"}}},
      {"chain file", {}, base_ / "keys" / "relay_identity.chain",
       {{"names", base_ / "keys" / "relay_identity.chain"}}},
      {"previous chain, not written yet", {}, base_ / "keys" / "relay_identity.chain.prev",
       {{"names", base_ / "keys" / "relay_identity.chain.prev"}}},
      {"TLS key", {}, base_ / "tls" / "key.pem", {{"names", base_ / "tls" / "key.pem"}}},
      {"TLS certificate", {}, base_ / "tls" / "cert.pem", {{"names", base_ / "tls" / "cert.pem"}}},
      {"beside the TLS certificate", {}, base_ / "tls" / "cert.pem.queue", std::nullopt},
      {"file in the ACME cache", {}, base_ / "acme" / "cert.pem", {{"lies in", base_ / "acme"}}},
      {"new file in the ACME cache", {}, base_ / "acme" / "queue.bin", {{"lies in", base_ / "acme"}}},
      {"the ACME cache itself", {}, base_ / "acme", {{"names", base_ / "acme"}}},
      {"its own directory", {}, base_ / "data" / "queue.bin", std::nullopt},
      {"beside the configuration file", {}, base_ / "etc" / "queue.bin", std::nullopt},
      {"beside the identity seed", {}, base_ / "keys" / "relay_identity.key.queue", std::nullopt},
      {"a name prefix of the ACME cache", {}, base_ / "acme2" / "queue.bin", std::nullopt},
      {"ACME cache not in use", [](config::ServerConfig& c) { c.acme.enabled = false; }, base_ / "acme" / "queue.bin",
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this copy and the restore below, a row that switches ACME off would change the
    // guarded files for any row placed after it.
    const config::ServerConfig saved = config_;
    if (c.setup) c.setup(config_);
    const auto verdict = refusal(c.persist_path);
    if (c.refused) {
      // An accepted path leaves verdict empty, which never equals a string, so a missing refusal
      // fails here too.
      EXPECT_EQ(verdict, message(c.persist_path, c.refused->first, c.refused->second));
    } else {
      EXPECT_EQ(verdict, std::nullopt);
    }
    config_ = saved;
  }
}

}  // namespace
}  // namespace morvi::app
