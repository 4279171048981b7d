// Removal of the legacy plaintext queue file: only a real legacy file is zeroed and removed;
// links, other JSON and empty files stay, each with its reason.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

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
