// Removal of the legacy plaintext queue file: only a real legacy file is zeroed and removed;
// links, other JSON, empty files and paths holding a NUL stay, each with its reason. The
// zeros go over the data only, from the end towards the start; the bytes recognition decides
// by stay until the unlink, so a wipe cut short is always finished by the next start.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <utility>
#include <vector>

#include "app/legacy_queue_wipe.hpp"
#include "base/log.hpp"
#include "tests/support/temp_dir.hpp"

namespace morvi::app {
namespace {

namespace fs = std::filesystem;

class LegacyWipe : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directory(home_ / ".morvi"); }
  static void write(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }
  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  const testing_support::TempDir temp_{"morvi-legacy-"};
  const fs::path home_ = temp_.path();
  const fs::path default_path_ = home_ / ".morvi" / "message_queues.json";
};

TEST(LegacyQueueShape, RecognisesTheFirstKeyQueues) {
  EXPECT_TRUE(looks_like_legacy_queue("{\"queues\":{}}"));
  EXPECT_TRUE(looks_like_legacy_queue(" \t\r\n{\n  \"queues\": []"));
  EXPECT_FALSE(looks_like_legacy_queue("[{\"queues\":1}]"));
  EXPECT_FALSE(looks_like_legacy_queue("{\"other\":1,\"queues\":2}"));
  EXPECT_FALSE(looks_like_legacy_queue("{\"queue\":1}"));
  EXPECT_FALSE(looks_like_legacy_queue(""));
  EXPECT_FALSE(looks_like_legacy_queue("\f{\"queues\":1}"));  // form feed is not JSON white space
  // The beginning that decides, through the key's closing quote.
  EXPECT_EQ(legacy_queue_prefix("{\"queues\":{}}"), 9u);
  EXPECT_EQ(legacy_queue_prefix(" \t\r\n{\n  \"queues\": []"), 16u);
  EXPECT_EQ(legacy_queue_prefix("{\"queue\":1}"), 0u);
}

TEST_F(LegacyWipe, WipesAndRemovesALargeLegacyFileInPieces) {
  std::string content = " {\n\"queues\": \"" + std::string(200000, 'm') + "\"}";
  write(default_path_, content);
  // Keep a handle on the inode to see that the bytes were zeroed before the unlink.
  const int fd = ::open(default_path_.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  log::CaptureForTest capture;
  auto removed = wipe_legacy_offline_queue(home_, config::ServerConfig{});
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_FALSE(fs::exists(default_path_));
  std::string after(content.size(), 'x');
  ASSERT_EQ(::pread(fd, after.data(), after.size(), 0), static_cast<ssize_t>(content.size()));
  ::close(fd);
  EXPECT_EQ(after, std::string(content.size(), '\0'));
  EXPECT_TRUE(capture.contains(log::Level::Warn, "Removed the legacy plaintext offline-queue file " +
                                                     default_path_.string() +
                                                     "; messages queued before this version are discarded"));
}

TEST_F(LegacyWipe, LeavesOtherFilesInPlaceWithTheirReason) {
  struct Case {
    const char* name;
    std::string content;
    bool symlink;
    std::string reason;
  };
  const fs::path target = home_ / "target.json";
  const Case cases[] = {
      {"json array", "[1,2]", false, "not a legacy offline-queue file; left in place"},
      {"other first key", "{\"messages\":1}", false, "not a legacy offline-queue file; left in place"},
      {"empty file", "", false, "not a legacy offline-queue file; left in place"},
      {"symlink to a legacy file", "{\"queues\":1}", true,
       "not a regular file (symlinks are never followed); left in place"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(default_path_);
    if (c.symlink) {
      write(target, c.content);
      fs::create_symlink(target, default_path_);
    } else {
      write(default_path_, c.content);
    }
    log::CaptureForTest capture;
    EXPECT_TRUE(wipe_legacy_offline_queue(home_, config::ServerConfig{}).empty());
    EXPECT_TRUE(capture.contains(log::Level::Warn, "Could not remove the legacy plaintext offline-queue file " +
                                                       default_path_.string() + ": " + c.reason));
    EXPECT_EQ(read(c.symlink ? target : default_path_), c.content);
  }
}

// A file of 300,000 bytes on the 64 KiB grid: pieces from the end to the start, all but the
// nine bytes recognition decides by ("{" and "queues" in quotes), which go only after the
// unlink.
TEST_F(LegacyWipe, ZeroesFromTheEndAndTheRecognisedBeginningAfterTheUnlink) {
  write(default_path_, "{\"queues\": \"" + std::string(300000 - 13, 'm') + "\"");
  ASSERT_EQ(fs::file_size(default_path_), 300000u);
  const int fd = ::open(default_path_.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  std::vector<std::pair<std::uint64_t, std::size_t>> pieces;
  auto removed = wipe_legacy_file(default_path_, [&](std::uint64_t offset, std::size_t length) {
    pieces.emplace_back(offset, length);
    char head[9] = {};
    EXPECT_EQ(::pread(fd, head, sizeof head, 0), 9);
    EXPECT_EQ(std::string(head, sizeof head), "{\"queues\"") << "the beginning stays while the file has a name";
    return true;
  });
  ASSERT_TRUE(removed.ok()) << removed.error().message();
  EXPECT_TRUE(*removed);
  const std::vector<std::pair<std::uint64_t, std::size_t>> expected = {
      {262144, 37856}, {196608, 65536}, {131072, 65536}, {65536, 65536}, {9, 65527}};
  EXPECT_EQ(pieces, expected);
  std::string after(300000, 'x');
  ASSERT_EQ(::pread(fd, after.data(), after.size(), 0), 300000);
  ::close(fd);
  EXPECT_TRUE(after == std::string(300000, '\0')) << "the beginning too, once the file was unlinked";
}

// A wipe cut short after any piece (a crash, a power cut, a failed call), the last one
// included, when all is zero but the recognised beginning and the unlink has not happened:
// the next start still recognises the file and finishes it.
TEST_F(LegacyWipe, AWipeCutAfterAnyPieceIsFinishedByTheNextStart) {
  const std::string content = "\n{ \"queues\": \"" + std::string(300000 - 15, 'q') + "\"";
  ASSERT_EQ(content.size(), 300000u);
  constexpr std::size_t kRecognised = 11;  // "\n{ " and the quoted key
  int cut = 1;
  for (;; ++cut) {
    SCOPED_TRACE("cut after piece " + std::to_string(cut));
    write(default_path_, content);
    int written = 0;
    auto stopped = wipe_legacy_file(default_path_, [&](std::uint64_t, std::size_t) { return ++written < cut; });
    if (stopped.ok()) break;  // the file has fewer pieces than `cut`: the wipe ran to its end
    const std::string left = read(default_path_);
    ASSERT_EQ(left.size(), content.size());
    EXPECT_TRUE(left.substr(0, kRecognised) == content.substr(0, kRecognised)) << "the beginning is kept";

    const int fd = ::open(default_path_.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    log::CaptureForTest capture;
    EXPECT_EQ(wipe_legacy_offline_queue(home_, config::ServerConfig{}), std::vector<fs::path>{default_path_});
    EXPECT_FALSE(fs::exists(default_path_));
    std::string after(content.size(), 'x');
    ASSERT_EQ(::pread(fd, after.data(), after.size(), 0), static_cast<ssize_t>(content.size()));
    ::close(fd);
    EXPECT_TRUE(after == std::string(content.size(), '\0')) << "the rest was zeroed before the unlink";
  }
  EXPECT_EQ(cut, 6) << "five pieces, each a cut point";
}

// A sparse legacy file: only its data is overwritten, so the wipe allocates no block of its
// holes (zeros written there would fill a small file system).
TEST_F(LegacyWipe, ASparseFileIsWipedWithoutAllocatingItsHoles) {
  constexpr off_t kSize = 256 << 20;
  const std::string head = "{\"queues\": {\"" + std::string(5000, 'h');
  const std::string middle(70000, 'x');
  {
    const int fd = ::open(default_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
    ASSERT_EQ(::pwrite(fd, middle.data(), middle.size(), 100 << 20), static_cast<ssize_t>(middle.size()));
    ASSERT_EQ(::pwrite(fd, "}}", 2, kSize - 2), 2);
    ::close(fd);
  }
  struct stat before {};
  ASSERT_EQ(::stat(default_path_.c_str(), &before), 0);
  if (before.st_blocks * 512 > (8 << 20)) GTEST_SKIP() << "this file system does not keep holes";
  const int fd = ::open(default_path_.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  blkcnt_t most_blocks = before.st_blocks;
  std::uint64_t zeroed = 0;
  auto removed = wipe_legacy_file(default_path_, [&](std::uint64_t offset, std::size_t length) {
    struct stat now {};
    if (::fstat(fd, &now) == 0) most_blocks = std::max(most_blocks, now.st_blocks);
    EXPECT_LE(offset + length, static_cast<std::uint64_t>(kSize));
    zeroed += length;
    return true;
  });
  ASSERT_TRUE(removed.ok()) << removed.error().message();
  EXPECT_TRUE(*removed);
  EXPECT_EQ(most_blocks, before.st_blocks);
  EXPECT_LE(zeroed, static_cast<std::uint64_t>(before.st_blocks) * 512);
  EXPECT_GE(zeroed, head.size() + middle.size() + 2);
  for (const auto& [at, bytes] : {std::pair<off_t, std::size_t>{0, head.size()}, {100 << 20, middle.size()},
                                  {kSize - 2, 2}}) {
    std::string after(bytes, 'x');
    ASSERT_EQ(::pread(fd, after.data(), bytes, at), static_cast<ssize_t>(bytes));
    EXPECT_TRUE(after == std::string(bytes, '\0')) << "data at " << at << " is zeroed";
  }
  ::close(fd);
}

// Handed to the system, the path would end at its NUL and name the legacy file before it: it
// is refused, nothing is touched, and the log shows the NUL as "\0".
TEST_F(LegacyWipe, APathHoldingANulTouchesNothing) {
  const fs::path before_nul = home_ / "legacy.json";
  const std::string content = "{\"queues\":{}}";
  write(before_nul, content);
  write(default_path_, "[]");
  config::ServerConfig config;
  config.message_queue_persist_path = before_nul.string() + std::string("\0.old", 5);
  log::CaptureForTest capture;
  EXPECT_TRUE(wipe_legacy_offline_queue(home_, config).empty());
  EXPECT_EQ(read(before_nul), content);
  EXPECT_EQ(read(default_path_), "[]");
  EXPECT_TRUE(capture.contains(log::Level::Warn, "Could not remove the legacy plaintext offline-queue file " +
                                                     before_nul.string() + "\\0.old: path contains NUL; left in place"));
  for (const auto& record : capture.records()) EXPECT_EQ(record.message.find('\0'), std::string::npos);
}

TEST_F(LegacyWipe, NothingThereLogsNothing) {
  log::CaptureForTest capture;
  EXPECT_TRUE(wipe_legacy_offline_queue(home_, config::ServerConfig{}).empty());
  EXPECT_TRUE(capture.records().empty());
}

TEST_F(LegacyWipe, ConfiguredPathIsProcessedAfterTheDefaultAndOnlyOnce) {
  const fs::path other = home_ / "old" / "queue.json";
  fs::create_directories(other.parent_path());
  write(default_path_, "{\"queues\":{}}");
  write(other, "{\"queues\":{}}");
  config::ServerConfig config;
  config.message_queue_persist_path = other.string();
  auto removed = wipe_legacy_offline_queue(home_, config);
  ASSERT_EQ(removed.size(), 2u);
  EXPECT_EQ(removed[0], default_path_);
  EXPECT_EQ(removed[1], other);

  write(default_path_, "{\"queues\":{}}");
  config.message_queue_persist_path = (home_ / ".morvi//message_queues.json").string();
  log::CaptureForTest capture;
  EXPECT_EQ(wipe_legacy_offline_queue(home_, config).size(), 1u);
  EXPECT_EQ(capture.records().size(), 1u);  // the same path is not tried a second time
}

}  // namespace
}  // namespace morvi::app
