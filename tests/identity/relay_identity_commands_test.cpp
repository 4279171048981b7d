// The identity commands: init refuses to replace, load never creates, rotation keeps a
// followable chain of at most three links and a ".prev" copy of the chain before it, and one
// identity command runs at a time while readers wait for it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <latch>
#include <map>
#include <optional>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "base/json_record.hpp"
#include "base/unique_fd.hpp"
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

// Rotations started at once are serialised: each run either rotates from the version the run
// before it left, or fails at once with the busy message and changes nothing. Without that
// two runs signed the same version and one run's chain could end beside another run's seed.
TEST_F(IdentityCommands, ConcurrentRotationsTakeTurnsOrFailCleanly) {
  auto made = init_relay_identity(seed_path_);
  ASSERT_TRUE(made.ok()) << made.error().message();
  const std::string busy = "another relay identity command is running in " + seed_path_.parent_path().string() +
                           "; nothing was changed: try again once it has finished";
  constexpr int kRuns = 8;
  std::uint32_t version = 0;
  std::map<std::uint32_t, std::string> pin_of_version{{0, made->pin}};
  for (int round = 0; round < 5; ++round) {
    std::vector<Result<PinAndVersion>> outcomes(kRuns, fail(Error("not run")));
    std::latch start(kRuns);
    std::vector<std::thread> runs;
    for (int i = 0; i < kRuns; ++i) {
      runs.emplace_back([&, i] {
        start.arrive_and_wait();
        outcomes[i] = rotate_relay_identity(seed_path_);
      });
    }
    for (std::thread& run : runs) run.join();
    std::set<std::uint32_t> versions;
    for (const auto& outcome : outcomes) {
      if (!outcome.ok()) {
        EXPECT_EQ(outcome.error().message(), busy);
        continue;
      }
      EXPECT_TRUE(versions.insert(outcome->version).second) << "two runs reported version " << outcome->version;
      pin_of_version[outcome->version] = outcome->pin;
    }
    ASSERT_FALSE(versions.empty());
    // The successes continue the count without a gap: each read the version the one before left.
    EXPECT_EQ(*versions.begin(), version + 1);
    EXPECT_EQ(*versions.rbegin(), version + versions.size());
    version += static_cast<std::uint32_t>(versions.size());

    // The identity on disk is whole: it loads, at the newest version, and every link's keys are
    // the pins that the runs reported for the versions before and after it.
    auto loaded = load_relay_identity(seed_path_);
    ASSERT_TRUE(loaded.ok()) << loaded.error().message();
    EXPECT_EQ(loaded->version, version);
    EXPECT_EQ(loaded->pin, pin_of_version[version]);
    auto identity = read_relay_identity(seed_path_);
    ASSERT_TRUE(identity.ok());
    for (const RelayLink& link : identity->links()) {
      EXPECT_EQ(core::relay_pin_for_key(link.new_key), pin_of_version[link.version]);
      EXPECT_EQ(core::relay_pin_for_key(link.prev_key), pin_of_version[link.version - 1]);
    }
  }
}

// Another process's identity command holds the directory's lock: here a plain flock on a second
// descriptor, which conflicts with the command's own as another process's would.
class HeldIdentityLock {
 public:
  HeldIdentityLock(const fs::path& directory, int operation)
      : fd_(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    EXPECT_TRUE(fd_.valid());
    EXPECT_EQ(::flock(fd_.get(), operation), 0);
  }
  void release() { fd_.reset(); }

 private:
  UniqueFd fd_;
};

// While a command or a reader holds the lock, init and rotation fail at once and leave every
// file as it was.
TEST_F(IdentityCommands, InitAndRotationRefuseWhileTheLockIsHeld) {
  const fs::path other_seed = dir_ / "keys" / "other.key";
  auto made = init_relay_identity(seed_path_);
  ASSERT_TRUE(made.ok()) << made.error().message();
  const std::string seed = read_file(seed_path_);
  const std::string busy = "another relay identity command is running in " + seed_path_.parent_path().string() +
                           "; nothing was changed: try again once it has finished";
  for (int operation : {LOCK_EX, LOCK_SH}) {
    SCOPED_TRACE(operation == LOCK_EX ? "exclusive" : "shared");
    HeldIdentityLock held(seed_path_.parent_path(), operation);
    auto rotated = rotate_relay_identity(seed_path_);
    ASSERT_FALSE(rotated.ok());
    EXPECT_EQ(rotated.error().message(), busy);
    auto second = init_relay_identity(other_seed);
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().message(), busy);
    EXPECT_EQ(read_file(seed_path_), seed);
    EXPECT_FALSE(fs::exists(chain_path_for(seed_path_)));
    EXPECT_FALSE(fs::exists(prev_chain_path_for(seed_path_)));
    EXPECT_FALSE(fs::exists(other_seed));
    std::size_t entries = 0;
    for (const auto& entry : fs::directory_iterator(seed_path_.parent_path())) entries += entry.exists() ? 1 : 0;
    EXPECT_EQ(entries, 1u);  // no temporary file either
  }
  // Once released, rotation runs.
  auto rotated = rotate_relay_identity(seed_path_);
  ASSERT_TRUE(rotated.ok()) << rotated.error().message();
  EXPECT_EQ(rotated->version, 1u);
}

// A reader that comes while a rotation is between its two writes (new chain written, seed not
// yet replaced) waits for it instead of refusing the half-written identity.
TEST_F(IdentityCommands, AReaderWaitsForARotationInProgress) {
  ASSERT_TRUE(init_relay_identity(seed_path_).ok());
  // The files of a finished rotation, made in a copy of the directory.
  const fs::path copy = dir_ / "copy" / "relay.key";
  fs::create_directories(copy.parent_path());
  fs::copy_file(seed_path_, copy);
  auto rotated = rotate_relay_identity(copy);
  ASSERT_TRUE(rotated.ok()) << rotated.error().message();

  HeldIdentityLock rotation(seed_path_.parent_path(), LOCK_EX);
  fs::copy_file(chain_path_for(copy), chain_path_for(seed_path_));  // the new chain, the old seed
  std::optional<Result<PinAndVersion>> seen;
  std::thread reader([&] { seen = load_relay_identity(seed_path_); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  fs::copy_file(copy, seed_path_, fs::copy_options::overwrite_existing);  // the rotation's last write
  rotation.release();
  reader.join();
  ASSERT_TRUE(seen.has_value());
  ASSERT_TRUE(seen->ok()) << seen->error().message();
  EXPECT_EQ((*seen)->pin, rotated->pin);
  EXPECT_EQ((*seen)->version, 1u);
}

// A command that holds the lock and never lets go (stopped, say) does not keep a reader, and so
// the relay's start, from going on: after the wait it reads without the lock.
TEST_F(IdentityCommands, AReaderGoesOnPastALockThatIsNeverReleased) {
  auto made = init_relay_identity(seed_path_);
  ASSERT_TRUE(made.ok());
  HeldIdentityLock stuck(seed_path_.parent_path(), LOCK_EX);
  auto loaded = load_relay_identity(seed_path_);
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  EXPECT_EQ(loaded->pin, made->pin);
}

}  // namespace
}  // namespace morvi::identity
