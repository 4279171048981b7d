// The relay identity on disk: the seed file checks, the chain checks with their exact texts,
// the temporary-leftover sweep and the create-only seed write.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/hex.hpp"
#include "base/unique_fd.hpp"
#include "core/relay_pin.hpp"
#include "identity/relay_chain_file.hpp"
#include "identity/relay_identity_commands.hpp"
#include "identity/relay_identity_files.hpp"
#include "tests/support/fifo_wait_guard.hpp"
#include "tests/support/temp_dir.hpp"

namespace morvi::identity {
namespace {

namespace fs = std::filesystem;

// Seed 00 01 .. 1f; its Ed25519 public key and pin computed with Python's cryptography.
constexpr std::string_view kSeedPublicKeyHex = "03a107bff3ce10be1d70dd18e74bc09967e4d6309ba50d5f1ddc8664125531b8";
constexpr std::string_view kSeedPin = "rk:1:kzdvvj2umnduyauf35o36k6kw462mujvra46tn3uqgzovmihocga";

RelaySeed counting_seed(std::uint8_t start = 0) {
  RelaySeed seed{};
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(start + i);
  return seed;
}

class IdentityDir : public ::testing::Test {
 protected:
  void write_file(const fs::path& path, std::string_view bytes, mode_t mode = 0600) {
    {
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    ::chmod(path.c_str(), mode);
  }
  void write_seed(const RelaySeed& seed, mode_t mode = 0600) {
    write_file(seed_path_, std::string_view(reinterpret_cast<const char*>(seed.data()), seed.size()), mode);
  }
  std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::string error_of(const fs::path& seed_path) {
    auto read = read_relay_identity(seed_path);
    EXPECT_FALSE(read.ok());
    return read ? std::string() : read.error().message();
  }

  // A link from `from` to `to` at `version`, signed by `from`.
  static RelayLinkInfo link_between(const RelaySeed& from, const RelaySeed& to, std::uint32_t version) {
    RelayIdentity old_key(from, {}, 0), new_key(to, {}, 0);
    RelayLink link;
    link.prev_key = old_key.public_key();
    link.new_key = new_key.public_key();
    link.version = version;
    link.signature = old_key.sign(core::rotation_link_message(link.new_key, version));
    return chain_links_to_info({link}).front();
  }
  void write_chain(std::uint32_t version, std::vector<RelayLinkInfo> links) {
    write_file(chain_path_for(seed_path_), write_chain_json(ChainFile{version, std::move(links)}), 0644);
  }
  // Sets the modification time `seconds` into the past.
  static void age(const fs::path& path, int seconds) {
    struct timeval times[2];
    ::gettimeofday(&times[0], nullptr);
    times[0].tv_sec -= seconds;
    times[1] = times[0];
    ASSERT_EQ(::utimes(path.c_str(), times), 0);
  }
  // A leftover name of the seed's temporary siblings.
  fs::path leftover(std::string_view pid, std::string_view hex) const {
    return dir_ / (seed_path_.filename().string() + "." + std::string(pid) + "." + std::string(hex) + ".tmp");
  }

  const testing_support::TempDir temp_{"morvi-identity-"};
  const fs::path dir_ = temp_.path();
  const fs::path seed_path_ = dir_ / "relay_identity.key";
};

TEST_F(IdentityDir, ReadsAValidSeedWithoutChainAsVersionZero) {
  write_seed(counting_seed());
  auto identity = read_relay_identity(seed_path_);
  ASSERT_TRUE(identity.ok()) << identity.error().message();
  EXPECT_EQ(to_hex(identity->public_key()), kSeedPublicKeyHex);
  EXPECT_EQ(core::relay_pin_for_key(identity->public_key()), kSeedPin);
  EXPECT_EQ(identity->version(), 0u);
  EXPECT_TRUE(identity->links().empty());
}

TEST_F(IdentityDir, SeedFileChecksNameThePath) {
  const std::string shown = seed_path_.string();
  struct Case {
    std::string bytes;
    mode_t mode;
    std::string message;
  };
  const Case cases[] = {
      {std::string(31, 'a'), 0600, shown + " must hold exactly 32 bytes"},
      {std::string(33, 'a'), 0600, shown + " must hold exactly 32 bytes"},
      {std::string(32, 'a'), 0640, shown + " must be mode 0600 (it is 640)"},
      {std::string(32, 'a'), 0644, shown + " must be mode 0600 (it is 644)"},
      {std::string(32, 'a'), 0601, shown + " must be mode 0600 (it is 601)"},
  };
  for (const Case& c : cases) {
    write_file(seed_path_, c.bytes, c.mode);
    EXPECT_EQ(error_of(seed_path_), c.message);
  }
}

TEST_F(IdentityDir, RefusesASymlinkEvenToAValidSeed) {
  const fs::path real = dir_ / "real.key";
  write_file(real, std::string(32, 'k'));
  fs::create_symlink(real, seed_path_);
  auto read = read_relay_identity(seed_path_);
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().message(), "cannot open " + seed_path_.string() + " (symlinks are refused)");
  ASSERT_NE(read.error().cause(), nullptr);
  EXPECT_NE(read.error().cause()->message().find("(os error 40)"), std::string::npos);
}

TEST_F(IdentityDir, RefusesADirectoryAtTheSeedPath) {
  fs::create_directory(seed_path_);
  ::chmod(seed_path_.c_str(), 0700);
  EXPECT_EQ(error_of(seed_path_), seed_path_.string() + " must be a regular file");
}

// Opening a FIFO for reading waits for a writer: at the seed or the chain path one would hold
// start-up and every identity command for ever. Both are refused at once, as a directory is.
TEST_F(IdentityDir, FifoAtTheSeedOrChainPathIsRefusedWithoutWaiting) {
  for (const fs::path& fifo : {seed_path_, chain_path_for(seed_path_)}) {
    SCOPED_TRACE(fifo.filename().string());
    fs::remove(seed_path_);
    fs::remove(chain_path_for(seed_path_));
    if (fifo != seed_path_) write_seed(counting_seed());
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    testing_support::FifoWaitGuard guard(fifo);
    auto read = read_relay_identity(seed_path_);
    EXPECT_FALSE(guard.finish()) << "the open waited for a writer";
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().message(), fifo.string() + " must be a regular file");
  }
}

// Only a symbolic link is called one: an open refused for another reason names that reason.
TEST_F(IdentityDir, PermissionDeniedIsNotReportedAsASymlink) {
  write_seed(counting_seed());
  // Root may read any file, so a root run reads as the unprivileged user "nobody" in a child;
  // the directory lets that user reach the seed but not read it.
  ASSERT_EQ(::chmod(dir_.c_str(), 0711), 0);
  if (::geteuid() != 0) {
    ASSERT_EQ(::chmod(seed_path_.c_str(), 0), 0);
  }
  const std::string expected = "cannot open " + seed_path_.string();
  EXPECT_EXIT(
      {
        if (::geteuid() == 0 && (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)) {
          std::_Exit(2);
        }
        auto read = read_relay_identity(seed_path_);
        const bool named = !read.ok() && read.error().message() == expected && read.error().cause() != nullptr &&
                           read.error().cause()->message() == "Permission denied (os error 13)";
        if (!named) std::fprintf(stderr, "%s\n", read.ok() ? "read succeeded" : read.error().message().c_str());
        std::_Exit(named ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// The relay runs as one user and the key belongs to another: the message names both, so that
// it no longer reads as if the running user were the service user.
TEST_F(IdentityDir, ASeedOfAnotherOwnerNamesBothUsers) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give the seed to another user";
  write_seed(counting_seed());
  ASSERT_EQ(::chown(seed_path_.c_str(), 65534, 65534), 0);
  EXPECT_EQ(error_of(seed_path_), seed_path_.string() +
                                      " must be owned by the service user (uid 0): it is owned by uid 65534, the relay "
                                      "runs as uid 0");
}

// A chain that cannot be read is named: a socket in its place (which open(2) refuses with
// "No such device or address") is refused as the other special files are, and a chain the
// relay may not read gives the file and the system's reason.
TEST_F(IdentityDir, AnUnreadableChainIsNamed) {
  write_seed(counting_seed());
  const fs::path chain = chain_path_for(seed_path_);
  {
    const UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(socket.valid());
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(chain.string().size(), sizeof address.sun_path);
    std::strcpy(address.sun_path, chain.c_str());
    ASSERT_EQ(::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(error_of(seed_path_), chain.string() + " must be a regular file");
  }
  fs::remove(chain);

  write_chain(0, {});
  // Root may read any file, so a root run reads as the unprivileged user "nobody" in a child,
  // which owns the seed; the chain stays root's own, mode 0600.
  ASSERT_EQ(::chmod(dir_.c_str(), 0711), 0);
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(seed_path_.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chmod(chain.c_str(), 0600), 0);
  } else {
    ASSERT_EQ(::chmod(chain.c_str(), 0), 0);
  }
  EXPECT_EXIT(
      {
        if (::geteuid() == 0 && (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)) {
          std::_Exit(2);
        }
        auto read = read_relay_identity(seed_path_);
        const bool named = !read.ok() && read.error().message() == "cannot read " + chain.string() &&
                           read.error().causes() == std::vector<std::string>{"Permission denied (os error 13)"};
        if (!named) std::fprintf(stderr, "%s\n", read.ok() ? "read succeeded" : read.error().message().c_str());
        std::_Exit(named ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(IdentityDir, CreatesAMissingSeedAndItsDirectories) {
  const fs::path nested = dir_ / "a" / "b" / "relay_identity.key";
  auto identity = read_relay_identity(nested);
  ASSERT_TRUE(identity.ok()) << identity.error().message();
  struct stat st {};
  ASSERT_EQ(::stat(nested.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  // Reading again gives the same key: the seed was stored, not just drawn.
  auto again = read_relay_identity(nested);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->public_key(), identity->public_key());
}

TEST_F(IdentityDir, ChainWithVersionZeroAndNoLinksIsAccepted) {
  write_seed(counting_seed());
  write_chain(0, {});
  auto identity = read_relay_identity(seed_path_);
  ASSERT_TRUE(identity.ok()) << identity.error().message();
  EXPECT_EQ(identity->version(), 0u);
}

TEST_F(IdentityDir, ChainFaultsGiveTheirTexts) {
  const RelaySeed s0 = counting_seed(0), s1 = counting_seed(40), s2 = counting_seed(80), s3 = counting_seed(120),
                  s4 = counting_seed(160);
  const std::string restore_hint =
      "relay_identity.chain does not end at the current key; if a rotation was interrupted before it replaced "
      "the key, restore " +
      prev_chain_path_for(seed_path_).string() + " over " + chain_path_for(seed_path_).string() + " and start again";
  RelayLinkInfo forged = link_between(s0, s1, 1);
  forged.signature[0] = forged.signature[0] == '0' ? '1' : '0';
  struct Case {
    const char* name;
    RelaySeed current;
    std::uint32_t version;
    std::vector<RelayLinkInfo> links;
    std::string message;
  };
  const Case cases[] = {
      {"claims a version with no links", s0, 1, {}, "relay_identity.chain claims version 1 with no links"},
      {"four links, refused before any signature check",
       s4,
       4,
       {forged, forged, forged, forged},
       "relay_identity.chain holds more than 3 links"},
      {"a link that does not verify", s1, 1, {forged}, "relay_identity.chain has a link that does not verify"},
      {"versions 1 and 3 both verify but leave a gap",
       s2,
       3,
       {link_between(s0, s1, 1), link_between(s1, s2, 3)},
       "relay_identity.chain is not continuous"},
      {"second link does not start at the first's new key",
       s2,
       2,
       {link_between(s0, s1, 1), link_between(s3, s2, 2)},
       "relay_identity.chain is not continuous"},
      {"interrupted rotation: chain ends at another key", s0, 1, {link_between(s0, s1, 1)}, restore_hint},
      {"file version differs from the newest link", s1, 2, {link_between(s0, s1, 1)}, restore_hint},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_seed(c.current);
    write_chain(c.version, c.links);
    EXPECT_EQ(error_of(seed_path_), c.message);
  }
}

TEST_F(IdentityDir, AValidThreeLinkChainGivesTheNewestVersion) {
  const RelaySeed s0 = counting_seed(0), s1 = counting_seed(40), s2 = counting_seed(80), s3 = counting_seed(120);
  write_seed(s3);
  write_chain(7, {link_between(s0, s1, 5), link_between(s1, s2, 6), link_between(s2, s3, 7)});
  auto identity = read_relay_identity(seed_path_);
  ASSERT_TRUE(identity.ok()) << identity.error().message();
  EXPECT_EQ(identity->version(), 7u);
  ASSERT_EQ(identity->links().size(), 3u);
  EXPECT_EQ(identity->links().front().version, 5u);
}

TEST_F(IdentityDir, ChainJsonFaultsAreWrappedAsInvalidChain) {
  write_seed(counting_seed());
  const std::string texts[] = {
      "{",                                              // syntax
      R"({"version":0})",                               // missing member
      R"({"version":0,"links":[],"version":0})",        // repeated member
      R"({"version":"0","links":[]})",                  // wrong type
      R"({"version":0,"links":[]} x)",                  // trailing text
      R"({"version":4294967296,"links":[]})",           // out of u32
      R"({"version":1,"links":[{"prev_key":"00","new_key":"00","version":1}]})",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    write_file(chain_path_for(seed_path_), text, 0644);
    auto read = read_relay_identity(seed_path_);
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().message(), "invalid relay_identity.chain");
    EXPECT_NE(read.error().cause(), nullptr);
  }
}

// The chain file is read with a 64 KiB cap, so a huge or endless file cannot exhaust memory.
TEST_F(IdentityDir, ChainFileOver64KiBIsRefusedAsTooLarge) {
  constexpr std::string_view kTooLarge = "file is larger than 64 KiB";
  write_seed(counting_seed());
  const std::string valid = write_chain_json(ChainFile{0, {}});
  auto padded_to = [&](std::size_t size) { return valid + std::string(size - valid.size(), ' '); };
  const fs::path chain = chain_path_for(seed_path_);

  // Exactly 64 KiB of a valid chain (trailing white space is allowed) is still read; one
  // byte more is refused.
  write_file(chain, padded_to(64 * 1024), 0644);
  auto at_cap = read_relay_identity(seed_path_);
  ASSERT_TRUE(at_cap.ok()) << at_cap.error().message();
  EXPECT_EQ(at_cap->version(), 0u);
  write_file(chain, padded_to(64 * 1024 + 1), 0644);
  auto over_cap = read_relay_identity(seed_path_);
  ASSERT_FALSE(over_cap.ok());
  EXPECT_EQ(over_cap.error().message(), "invalid relay_identity.chain");
  ASSERT_NE(over_cap.error().cause(), nullptr);
  EXPECT_EQ(over_cap.error().cause()->message(), kTooLarge);

  // A stream is not read at all, not even through a link: only a regular file can be a chain.
  fs::remove(chain);
  const fs::path fifo = chain.parent_path() / "stream";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_symlink(fifo, chain);
  auto endless = read_relay_identity(seed_path_);
  ASSERT_FALSE(endless.ok());
  EXPECT_EQ(endless.error().message(), chain.string() + " must be a regular file");
}

TEST_F(IdentityDir, ArrayFormAndUpperCaseHexAreRead) {
  const RelaySeed s0 = counting_seed(0), s1 = counting_seed(40);
  RelayLinkInfo info = link_between(s0, s1, 1);
  auto upper = [](std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
  };
  write_seed(s1);
  write_file(chain_path_for(seed_path_),
             "[1, [[\"" + upper(info.prev_key) + "\", \"" + info.new_key + "\", 1, \"" + upper(info.signature) + "\"]]]",
             0644);
  auto identity = read_relay_identity(seed_path_);
  ASSERT_TRUE(identity.ok()) << identity.error().message();
  EXPECT_EQ(identity->version(), 1u);
}

TEST(ChainLinkDecoding, LengthAndHexFaultsInFieldOrder) {
  const std::string key(64, 'a'), sig(128, 'b');
  struct Case {
    RelayLinkInfo info;
    std::string message;
  };
  const Case cases[] = {
      {{key, key, 1, std::string(126, 'b')}, "bad signature length"},
      {{key, key, 1, sig + "00"}, "bad signature length"},
      {{std::string(62, 'a'), key, 1, sig}, "bad key length"},
      {{key, std::string(66, 'a'), 1, sig}, "bad key length"},
      {{key, key, 1, std::string(127, 'b')}, "Odd number of digits"},
      {{key, key, 1, "zz" + std::string(126, 'b')}, "Invalid character 'z' at position 0"},
      // The signature is decoded first, so its fault wins over a bad key.
      {{"xx", key, 1, std::string(2, 'b')}, "bad signature length"},
  };
  for (const Case& c : cases) {
    auto link = decode_chain_link(c.info);
    ASSERT_FALSE(link.ok());
    EXPECT_EQ(link.error().message(), c.message);
  }
}

TEST(ChainFileWriting, PrettyPrintedObjectsWithoutTrailingNewline) {
  EXPECT_EQ(write_chain_json(ChainFile{0, {}}), "{\n  \"version\": 0,\n  \"links\": []\n}");
  const RelayLinkInfo link{"aa", "bb", 2, "cc"};
  EXPECT_EQ(write_chain_json(ChainFile{2, {link}}),
            "{\n  \"version\": 2,\n  \"links\": [\n    {\n      \"prev_key\": \"aa\",\n      \"new_key\": \"bb\",\n"
            "      \"version\": 2,\n      \"signature\": \"cc\"\n    }\n  ]\n}");
}

TEST_F(IdentityDir, SweepRemovesOnlyOldMatchingRegularFiles) {
  write_seed(counting_seed());
  const std::string base = seed_path_.filename().string();
  const fs::path old_leftover = dir_ / (base + ".123.00112233AABBccdd.tmp");
  const fs::path young_leftover = dir_ / (base + ".123.0011223344556677.tmp");
  const fs::path short_hex = dir_ / (base + ".123.001122334455667.tmp");
  const fs::path old_directory = dir_ / (base + ".9.0011223344556677.tmp");
  const fs::path other_name = dir_ / "other.key.123.0011223344556677.tmp";
  write_file(old_leftover, "secret");
  write_file(young_leftover, "secret");
  write_file(short_hex, "secret");
  write_file(other_name, "secret");
  fs::create_directory(old_directory);
  age(old_leftover, 601);
  age(young_leftover, 590);
  age(short_hex, 3600);
  age(other_name, 3600);
  age(old_directory, 3600);
  ASSERT_TRUE(read_relay_identity(seed_path_).ok());
  EXPECT_FALSE(fs::exists(old_leftover));
  EXPECT_TRUE(fs::exists(young_leftover));
  EXPECT_TRUE(fs::exists(short_hex));
  EXPECT_TRUE(fs::exists(other_name));
  EXPECT_TRUE(fs::exists(old_directory));
}

// A crash between the link and the unlink of a seed write leaves the temporary name as a second
// link of the seed, as old as the seed itself. The sweep removes that name and leaves the
// seed's bytes alone (zeroing the shared file would turn the relay's key into the all-zero
// seed's); a leftover that is the only name of its file is still zeroed before it goes.
TEST_F(IdentityDir, SweepZeroesOnlyALeftoverThatHasNoOtherName) {
  const RelaySeed seed = counting_seed();
  write_seed(seed);
  const fs::path linked = leftover("4242", "0123456789abcdef");
  ASSERT_EQ(::link(seed_path_.c_str(), linked.c_str()), 0);
  const fs::path alone = leftover("4243", "fedcba9876543210");
  write_file(alone, "old seed bytes");
  // Sees the leftover's file after its name is gone.
  const UniqueFd alone_fd(::open(alone.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(alone_fd.valid());
  age(linked, 3600);  // the seed's own time too: one file
  age(alone, 3600);

  auto identity = read_relay_identity(seed_path_);
  ASSERT_TRUE(identity.ok()) << identity.error().message();
  EXPECT_EQ(core::relay_pin_for_key(identity->public_key()), kSeedPin);
  EXPECT_EQ(read_file(seed_path_), std::string(reinterpret_cast<const char*>(seed.data()), seed.size()));
  EXPECT_FALSE(fs::exists(linked));
  EXPECT_FALSE(fs::exists(alone));
  char bytes[32] = {};
  ASSERT_EQ(::pread(alone_fd.get(), bytes, sizeof bytes, 0), 14);
  EXPECT_EQ(std::string(bytes, 14), std::string(14, '\0'));
  // Read again, the seed still gives the same key.
  auto again = read_relay_identity(seed_path_);
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(core::relay_pin_for_key(again->public_key()), kSeedPin);
}

TEST_F(IdentityDir, WriteRelaySeedNeverReplacesAnExistingSeed) {
  write_seed(counting_seed(7));
  auto written = write_relay_seed(seed_path_, counting_seed(99));
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error().errno_value, EEXIST);
  const RelaySeed kept = counting_seed(7);
  EXPECT_EQ(read_file(seed_path_), std::string(reinterpret_cast<const char*>(kept.data()), kept.size()));
  // No temporary sibling is left behind.
  std::size_t entries = 0;
  for (const auto& entry : fs::directory_iterator(dir_)) {
    (void)entry;
    ++entries;
  }
  EXPECT_EQ(entries, 1u);
}

TEST_F(IdentityDir, WriteFileAtomicReplacesAndEraseZeroesThroughTheHandle) {
  const fs::path target = dir_ / "file";
  write_file(target, "old contents", 0644);
  auto held = open_nofollow(target, true);
  ASSERT_TRUE(held.ok());
  ASSERT_TRUE(write_file_atomic(target, as_bytes("new"), 0644).ok());
  EXPECT_EQ(read_file(target), "new");
  // The old inode, still open, is zeroed in full (12 bytes, more than one 64-byte chunk is
  // not needed here; the length is what matters).
  struct stat st {};
  ASSERT_EQ(::fstat(held->get(), &st), 0);
  const int fd = ::dup(held->get());
  ASSERT_TRUE(erase_file_contents(std::move(held).value()).ok());
  char buffer[32] = {};
  ASSERT_EQ(::pread(fd, buffer, sizeof buffer, 0), 12);
  ::close(fd);
  EXPECT_EQ(std::string(buffer, 12), std::string(12, '\0'));
  EXPECT_EQ(st.st_size, 12);
}

TEST_F(IdentityDir, CreateTempSiblingNamesAndFaults) {
  auto temp = create_temp_sibling(dir_ / "target.json", as_bytes("x"), 0644);
  ASSERT_TRUE(temp.ok());
  const std::string name = temp->filename().string();
  EXPECT_EQ(name.rfind("target.json." + std::to_string(::getpid()) + ".", 0), 0u);
  EXPECT_EQ(name.size(), std::string("target.json.").size() + std::to_string(::getpid()).size() + 1 + 16 + 4);
  EXPECT_EQ(name.substr(name.size() - 4), ".tmp");
  auto no_name = create_temp_sibling(dir_ / "..", as_bytes("x"), 0644);
  ASSERT_FALSE(no_name.ok());
  EXPECT_EQ(no_name.error().message(), "path has no file name");
  auto missing_dir = create_temp_sibling(dir_ / "missing" / "x", as_bytes("x"), 0644);
  ASSERT_FALSE(missing_dir.ok());
  EXPECT_EQ(missing_dir.error().message().rfind("cannot create " + (dir_ / "missing").string() + "/x.", 0), 0u);
}

}  // namespace
}  // namespace morvi::identity
