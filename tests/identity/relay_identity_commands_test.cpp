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
#include "base/log.hpp"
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

  // Run as written, the hint must read the same configuration as the command that gave it.
  const std::string with_config =
      "relay identity key missing at " + seed_path_.string() +
      "; run `morvi-server -c /srv/relay/server.toml --init-relay-identity` once to create it (a new key makes "
      "every client that pinned this relay refuse it)";
  for (const auto& outcome : {load_relay_identity(seed_path_, "morvi-server -c /srv/relay/server.toml"),
                              rotate_relay_identity(seed_path_, "morvi-server -c /srv/relay/server.toml")}) {
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error().message(), with_config);
  }
}

// Seed paths no command may use, each refused by every command with nothing changed:
// - one with a NUL, which the system calls would end at the NUL and so work on the real seed
//   beside it (init called it "already exists", load read it, rotation replaced it);
// - one named like a chain file, which lies next to the seed under that fixed name (the chain
//   replaced such a seed at the first rotation, or was read as its own chain).
TEST_F(IdentityCommands, EveryCommandRefusesAnUnusableSeedPath) {
  auto made = init_relay_identity(seed_path_);
  ASSERT_TRUE(made.ok()) << made.error().message();
  const std::string seed = read_file(seed_path_);
  const auto named_like_the_chain = [&](const std::string& name) {
    const fs::path path = seed_path_.parent_path() / name;
    return std::pair<fs::path, std::string>{path, path.string() + ": " + name +
                                                      " is the name of the rotation chain kept next to the seed; "
                                                      "give the seed file another name, such as relay_identity.key"};
  };
  const std::pair<fs::path, std::string> cases[] = {
      {fs::path(seed_path_.string() + std::string("\0.new", 5)), "path contains NUL"},
      named_like_the_chain("relay_identity.chain"),
      named_like_the_chain("relay_identity.chain.prev"),
  };
  for (const auto& entry : cases) {
    const fs::path& path = entry.first;  // a plain reference: lambdas below capture it
    const std::string& cause = entry.second;
    SCOPED_TRACE(cause);
    const std::pair<const char*, std::function<Result<PinAndVersion>()>> commands[] = {
        {"init", [&] { return init_relay_identity(path); }},
        {"load", [&] { return load_relay_identity(path); }},
        {"rotate", [&] { return rotate_relay_identity(path); }},
        {"read", [&]() -> Result<PinAndVersion> {
           auto read = read_relay_identity(path);
           if (!read) return fail(std::move(read).error());
           return PinAndVersion{};
         }},
    };
    for (const auto& [name, run] : commands) {
      SCOPED_TRACE(name);
      auto outcome = run();
      ASSERT_FALSE(outcome.ok());
      EXPECT_EQ(outcome.error().message(), "relay_identity_path cannot be used");
      EXPECT_EQ(outcome.error().causes(), std::vector<std::string>{cause});
    }
  }
  EXPECT_EQ(read_file(seed_path_), seed);
  std::vector<std::string> entries;
  for (const auto& entry : fs::directory_iterator(seed_path_.parent_path())) {
    entries.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(entries, std::vector<std::string>{seed_path_.filename().string()});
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

// A rotation says that a relay already running keeps the old identity until it restarts (its
// invites would otherwise carry a pin it does not serve). A chain lost after a rotation, with
// its ".prev" copy still there, is reported instead of reading silently as version 0.
TEST_F(IdentityCommands, RotationNamesTheRestartAndALostChainIsReported) {
  ASSERT_TRUE(init_relay_identity(seed_path_).ok());
  const std::string chain = chain_path_for(seed_path_).string();
  const std::string prev = prev_chain_path_for(seed_path_).string();
  const std::string lost = prev + " exists without " + chain +
                           ": the rotation chain is missing, so this relay reads as version 0 and clients that pinned "
                           "one of its earlier keys cannot follow it to this one; restore " +
                           chain + " from a backup if you have one";
  log::CaptureForTest capture;
  auto rotated = rotate_relay_identity(seed_path_);
  ASSERT_TRUE(rotated.ok()) << rotated.error().message();
  EXPECT_TRUE(capture.contains(log::Level::Warn,
                               "the relay identity is now " + rotated->pin +
                                   " (version 1); a relay that is already running keeps serving the previous "
                                   "identity until it is restarted, and until then --print-invite gives a pin "
                                   "that it does not serve"));
  ASSERT_TRUE(load_relay_identity(seed_path_).ok());
  EXPECT_FALSE(capture.contains(log::Level::Warn, lost));

  fs::remove(chain);
  auto loaded = load_relay_identity(seed_path_);
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  EXPECT_EQ(loaded->version, 0u);
  EXPECT_TRUE(capture.contains(log::Level::Warn, lost));
  // A relay that was never rotated has neither file: nothing to report.
  capture.clear();
  const fs::path fresh = dir_ / "fresh" / "relay.key";
  ASSERT_TRUE(init_relay_identity(fresh).ok());
  ASSERT_TRUE(load_relay_identity(fresh).ok());
  for (const auto& record : capture.records()) EXPECT_NE(record.level, log::Level::Warn) << record.message;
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

// A reader that outwaits the lock while a rotation is between its writes reads the new chain
// beside the old seed. That is the rotation at work, not one that was interrupted (its lock
// would have ended with it): following the restore advice then would leave the new key with
// the old chain, and the old seed is gone, so its link could never be signed again. The reader
// waits once more and reads the finished rotation; a rotation that still holds the lock after
// that gets a message saying it is running, never the advice.
TEST_F(IdentityCommands, AReaderThatOutwaitsARotationNeverAdvisesRestoringTheChain) {
  struct Rotation {
    const char* name;
    std::optional<std::chrono::milliseconds> ends_after;  // none: it never ends while read
    fs::path seed_path;
    std::optional<HeldIdentityLock> lock;
    std::string new_pin;
    std::optional<Result<PinAndVersion>> seen;
  };
  Rotation rotations[] = {
      {"ends during the reader's second wait", std::chrono::milliseconds(4500), dir_ / "a" / "relay.key", {}, {}, {}},
      {"never ends while read", std::nullopt, dir_ / "b" / "relay.key", {}, {}, {}},
  };
  const fs::path finished = dir_ / "finished" / "relay.key";
  fs::create_directories(finished.parent_path());
  for (Rotation& r : rotations) {
    ASSERT_TRUE(init_relay_identity(r.seed_path).ok());
    // The files of the finished rotation, made in a copy of the directory.
    fs::copy_file(r.seed_path, finished, fs::copy_options::overwrite_existing);
    fs::remove(chain_path_for(finished));
    auto rotated = rotate_relay_identity(finished);
    ASSERT_TRUE(rotated.ok()) << rotated.error().message();
    r.new_pin = rotated->pin;
    // The rotation is at its seed's rename: new chain written, old seed still in place.
    r.lock.emplace(r.seed_path.parent_path(), LOCK_EX);
    fs::copy_file(prev_chain_path_for(finished), prev_chain_path_for(r.seed_path));
    fs::copy_file(chain_path_for(finished), chain_path_for(r.seed_path));
    fs::copy_file(finished, r.seed_path.parent_path() / "new.key");
  }
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> readers;
  for (Rotation& r : rotations) readers.emplace_back([&r] { r.seen = load_relay_identity(r.seed_path); });
  std::this_thread::sleep_until(start + *rotations[0].ends_after);
  // The rotation's last write, then its end.
  fs::rename(rotations[0].seed_path.parent_path() / "new.key", rotations[0].seed_path);
  rotations[0].lock->release();
  for (std::thread& reader : readers) reader.join();
  rotations[1].lock->release();

  const std::string busy = "another relay identity command is running in " +
                           rotations[1].seed_path.parent_path().string() +
                           " and has not finished writing the identity; try again once it has finished";
  for (Rotation& r : rotations) {
    SCOPED_TRACE(r.name);
    ASSERT_TRUE(r.seen.has_value());
    if (r.ends_after) {
      ASSERT_TRUE(r.seen->ok()) << r.seen->error().message();
      EXPECT_EQ((*r.seen)->pin, r.new_pin);
      EXPECT_EQ((*r.seen)->version, 1u);
    } else {
      ASSERT_FALSE(r.seen->ok());
      EXPECT_EQ(r.seen->error().message(), busy);
    }
  }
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
