// The identity commands: init refuses to replace, load never creates, rotation keeps a
// followable chain of at most three links and a ".prev" copy of the chain before it.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <utility>

#include "base/json_record.hpp"
#include "core/relay_pin.hpp"
#include "identity/relay_chain_file.hpp"
#include "identity/relay_identity_commands.hpp"
#include "identity/relay_identity_files.hpp"
#include "tests/support/temp_dir.hpp"

namespace morvi::identity {
namespace {

namespace fs = std::filesystem;

class IdentityCommands : public ::testing::Test {
 protected:
  static std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  const testing_support::TempDir temp_{"morvi-commands-"};
  const fs::path dir_ = temp_.path();
  const fs::path seed_path_ = dir_ / "keys" / "relay.key";
};

TEST_F(IdentityCommands, InitTwiceRefusesAndKeepsTheFirstSeed) {
  auto first = init_relay_identity(seed_path_);
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(first->version, 0u);
  EXPECT_EQ(first->pin.size(), core::kRelayPinLength);
  const std::string seed = read_file(seed_path_);
  auto second = init_relay_identity(seed_path_);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message(), seed_path_.string() +
                                          " already exists; refusing to replace a relay identity (use "
                                          "--rotate-relay-identity)");
  EXPECT_EQ(read_file(seed_path_), seed);
  auto loaded = load_relay_identity(seed_path_);
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(loaded->pin, first->pin);
}

TEST_F(IdentityCommands, InitRefusesAnOrphanChain) {
  fs::create_directories(seed_path_.parent_path());
  std::ofstream(chain_path_for(seed_path_)) << "{}";
  auto made = init_relay_identity(seed_path_);
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(made.error().message(), chain_path_for(seed_path_).string() +
                                        " exists without its key; refusing to start a new identity over an old "
                                        "chain");
  EXPECT_FALSE(fs::exists(seed_path_));
}

TEST_F(IdentityCommands, LoadAndRotateNeverCreateAMissingSeed) {
  const std::string missing =
      "relay identity key missing at " + seed_path_.string() +
      "; run `morvi-server --init-relay-identity` once to create it (a new key makes every client that pinned "
      "this relay refuse it)";
  auto loaded = load_relay_identity(seed_path_);
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error().message(), missing);
  auto rotated = rotate_relay_identity(seed_path_);
  ASSERT_FALSE(rotated.ok());
  EXPECT_EQ(rotated.error().message(), missing);
  EXPECT_FALSE(fs::exists(seed_path_));
}

// The system calls would end such a path at the NUL and work on the real seed beside it: init
// called it "already exists", load read it, rotation replaced it.
TEST_F(IdentityCommands, EveryCommandRefusesASeedPathWithANul) {
  auto made = init_relay_identity(seed_path_);
  ASSERT_TRUE(made.ok()) << made.error().message();
  const std::string seed = read_file(seed_path_);
  const fs::path with_nul(seed_path_.string() + std::string("\0.new", 5));
  const std::pair<const char*, std::function<Result<PinAndVersion>()>> commands[] = {
      {"init", [&] { return init_relay_identity(with_nul); }},
      {"load", [&] { return load_relay_identity(with_nul); }},
      {"rotate", [&] { return rotate_relay_identity(with_nul); }},
      {"read", [&]() -> Result<PinAndVersion> {
         auto read = read_relay_identity(with_nul);
         if (!read) return fail(std::move(read).error());
         return PinAndVersion{};
       }},
  };
  for (const auto& [name, run] : commands) {
    SCOPED_TRACE(name);
    auto outcome = run();
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error().message(), "relay_identity_path cannot be used");
    ASSERT_NE(outcome.error().cause(), nullptr);
    EXPECT_EQ(outcome.error().cause()->message(), "path contains NUL");
  }
  EXPECT_EQ(read_file(seed_path_), seed);
  EXPECT_FALSE(fs::exists(chain_path_for(seed_path_)));
  EXPECT_FALSE(fs::exists(prev_chain_path_for(seed_path_)));
}

TEST_F(IdentityCommands, FourRotationsKeepThreeLinksAndThePreviousChain) {
  auto made = init_relay_identity(seed_path_);
  ASSERT_TRUE(made.ok());
  std::vector<std::string> pins{made->pin};
  for (std::uint32_t expected = 1; expected <= 4; ++expected) {
    auto rotated = rotate_relay_identity(seed_path_);
    ASSERT_TRUE(rotated.ok()) << rotated.error().message();
    EXPECT_EQ(rotated->version, expected);
    pins.push_back(rotated->pin);
  }
  auto chain = parse_chain_json(read_file(chain_path_for(seed_path_)));
  ASSERT_TRUE(chain.ok());
  EXPECT_EQ(chain->version, 4u);
  ASSERT_EQ(chain->links.size(), 3u);
  EXPECT_EQ(chain->links[0].version, 2u);
  EXPECT_EQ(chain->links[2].version, 4u);
  auto prev = parse_chain_json(read_file(prev_chain_path_for(seed_path_)));
  ASSERT_TRUE(prev.ok());
  EXPECT_EQ(prev->version, 3u);
  ASSERT_EQ(prev->links.size(), 3u);
  EXPECT_EQ(prev->links[0].version, 1u);

  // The pins follow the chain: each link's keys carry the pins before and after it.
  auto identity = read_relay_identity(seed_path_);
  ASSERT_TRUE(identity.ok());
  const auto& links = identity->links();
  EXPECT_EQ(core::relay_pin_for_key(links.back().prev_key), pins[3]);
  EXPECT_EQ(core::relay_pin_for_key(links.back().new_key), pins[4]);
  EXPECT_EQ(core::relay_pin_for_key(identity->public_key()), pins[4]);
  // The seed keeps its private mode after the atomic replacement.
  struct stat st {};
  ASSERT_EQ(::stat(seed_path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u);
}

TEST_F(IdentityCommands, RotationWritesNothingWhenTheCurrentIdentityIsBad) {
  ASSERT_TRUE(init_relay_identity(seed_path_).ok());
  ::chmod(seed_path_.c_str(), 0644);
  auto rotated = rotate_relay_identity(seed_path_);
  ASSERT_FALSE(rotated.ok());
  EXPECT_FALSE(fs::exists(chain_path_for(seed_path_)));
  EXPECT_FALSE(fs::exists(prev_chain_path_for(seed_path_)));
}

}  // namespace
}  // namespace morvi::identity
