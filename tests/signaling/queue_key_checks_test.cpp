// The start-up checks on the queue key and the two paths, driven through a fake FsProbe so
// that every refusal (other owner, same device, persistent file system) can be produced
// without root, a second disk or a memory file system.
#include "signaling/queue_key_checks.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/log.hpp"
#include "tests/support/temp_dir.hpp"

namespace morvi::signaling {
namespace {

namespace fs = std::filesystem;

// The defaults describe a good deployment: two different devices, a memory file system and the
// real user. A test therefore changes one field to provoke one refusal.
struct FakeProbe final : FsProbe {
  fs::path key_dir;
  std::uint64_t key_device = 1;
  std::uint64_t data_device = 2;
  bool persistent = false;
  // The key file is a real one made by this process, so the real effective uid is the value that
  // matches its owner.
  uid_t uid = ::geteuid();
  std::optional<Error> metadata_error;
  std::optional<Error> statfs_error;
  mutable std::vector<fs::path> asked_persistent;

  Result<bool> is_persistent_filesystem(const fs::path& path) const override {
    // Noted before the error is returned, so a failing question counts as asked too.
    asked_persistent.push_back(path);
    if (statfs_error) return fail(*statfs_error);
    return persistent;
  }
  Result<std::uint64_t> metadata(const fs::path& path) const override {
    if (metadata_error) return fail(*metadata_error);
    // The comparison is exact: only the key's directory itself gets key_device. A check that
    // passed the key file instead would receive data_device for both sides and refuse a good
    // deployment.
    return path == key_dir ? key_device : data_device;
  }
  uid_t effective_uid() const override { return uid; }
};

struct KeyChecks : ::testing::Test {
  // Members are initialised in the order they are declared, and each path below is built from the
  // one before it. temp must stay first.
  const testing_support::TempDir temp{"morvi-keychecks-"};
  const fs::path root = temp.path();
  const fs::path keys = root / "keys";
  const fs::path data = root / "data";
  FakeProbe probe;
  config::OfflineQueueConfig settings;

  // Also called by hand between the cases of a table, so it has to work over its own leftovers:
  // existing directories are accepted, and the key file is rewritten with its 32 bytes and its
  // mode 0600.
  void SetUp() override {
    fs::create_directories(keys);
    fs::create_directories(data);
    probe.key_dir = keys;
    write_key(keys / "queue.key", Bytes(32, 0x42), 0600);
    settings.persist = true;
    settings.persist_key_path = (keys / "queue.key").string();
    settings.persist_path = (data / "queue.bin").string();
  }

  static void write_key(const fs::path& path, const Bytes& bytes, mode_t mode) {
    // The unnamed stream is closed at the end of this statement, so the bytes are in the file
    // before anyone reads it. The mode is set separately because a new file's mode depends on the
    // umask and an existing file keeps its old one.
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    ::chmod(path.c_str(), mode);
  }

  // Success comes back as a word, so a case that is wrongly accepted shows up as a plain text
  // mismatch next to the message that was expected.
  std::string refusal() {
    auto checked = check_queue_key_files(settings, probe);
    if (checked) return "accepted";
    return checked.error().message();
  }
};

TEST_F(KeyChecks, AcceptsAGoodKeyAndReturnsCanonicalPathsAndTheKey) {
  fs::create_symlink(keys / "queue.key", root / "link.key");
  settings.persist_key_path = (root / "link.key").string();
  settings.persist_path = (data / "." / "queue.bin").string();
  auto checked = check_queue_key_files(settings, probe);
  ASSERT_TRUE(checked) << checked.error().message();
  EXPECT_EQ(checked->key_path, keys / "queue.key");  // the link is checked as its target
  EXPECT_EQ(checked->data_path, data / "queue.bin");
  EXPECT_EQ(checked->key, (ByteArray<32>{[] { ByteArray<32> k; k.fill(0x42); return k; }()}));
  // Asked once, and about the link's target: the file system that matters is the one holding the
  // key bytes, not the one holding the link.
  ASSERT_EQ(probe.asked_persistent.size(), 1u);
  EXPECT_EQ(probe.asked_persistent[0], keys / "queue.key");
}

// Each refusal keeps its words and names the file it is about and what was found there.
TEST_F(KeyChecks, RefusesEachBrokenDeploymentWithItsMessage) {
  // The expected text is a function because it contains paths of this run's temporary directory,
  // some of them in canonical form, which can be computed only once the case has been arranged.
  struct Case {
    const char* name;
    std::function<void(KeyChecks&)> arrange;
    std::function<std::string(const KeyChecks&)> expected;
  };
  const auto key = [](const KeyChecks& t) { return fs::canonical(t.keys / "queue.key").string(); };
  const std::vector<Case> cases = {
      {"no key path", [](KeyChecks& t) { t.settings.persist_key_path.reset(); },
       [](auto&) { return "offline_queue.persist_key_path is required when persist = true"; }},
      {"no data path", [](KeyChecks& t) { t.settings.persist_path.reset(); },
       [](auto&) { return "offline_queue.persist_path is required when persist = true"; }},
      {"missing key", [](KeyChecks& t) { t.settings.persist_key_path = (t.keys / "absent.key").string(); },
       [](const KeyChecks& t) {
         // Shown as configured: a path that does not exist has no canonical form to print.
         return "offline_queue.persist_key_path: the key file is missing (" + (t.keys / "absent.key").string() + ")";
       }},
      {"data directory missing", [](KeyChecks& t) { t.settings.persist_path = (t.root / "nowhere" / "q").string(); },
       [](const KeyChecks& t) {
         return "offline_queue.persist_path: its directory " + (t.root / "nowhere").string() + " does not exist";
       }},
      {"data path without a file name",
       [](KeyChecks& t) { t.settings.persist_path = (t.root / "nowhere" / "..").string(); },
       [](const KeyChecks& t) {
         // The directory "nowhere" is missing as well, so this case also fixes an order: the file
         // name is checked before the directory is looked up.
         return "offline_queue.persist_path must name a file (" + (t.root / "nowhere" / "..").string() + ")";
       }},
      {"key is a directory", [](KeyChecks& t) { t.settings.persist_key_path = t.data.string(); },
       [](const KeyChecks& t) {
         return "offline_queue.persist_key_path is not a regular file (" + fs::canonical(t.data).string() + ")";
       }},
      {"31-byte key", [](KeyChecks& t) { write_key(t.keys / "queue.key", Bytes(31, 1), 0600); },
       [&](const KeyChecks& t) { return "the queue key must be exactly 32 bytes: " + key(t) + " holds 31 bytes"; }},
      {"33-byte key", [](KeyChecks& t) { write_key(t.keys / "queue.key", Bytes(33, 1), 0600); },
       [&](const KeyChecks& t) { return "the queue key must be exactly 32 bytes: " + key(t) + " holds 33 bytes"; }},
      {"mode 0640", [](KeyChecks& t) { ::chmod((t.keys / "queue.key").c_str(), 0640); },
       [&](const KeyChecks& t) {
         return "the queue key's mode is broader than 0600: " + key(t) + " has mode 0640 (chmod 600 it)";
       }},
      {"mode 0604", [](KeyChecks& t) { ::chmod((t.keys / "queue.key").c_str(), 0604); },
       [&](const KeyChecks& t) {
         return "the queue key's mode is broader than 0600: " + key(t) + " has mode 0604 (chmod 600 it)";
       }},
      {"owned by another user", [](KeyChecks& t) { t.probe.uid = ::geteuid() + 1; },
       [&](const KeyChecks& t) {
         // Only the probe's uid was changed. The owner in the message is read from the real file,
         // which is why the two numbers differ by one.
         return "the queue key is not owned by the service user (effective uid): " + key(t) + " is owned by uid " +
                std::to_string(::geteuid()) + ", the relay runs as uid " + std::to_string(::geteuid() + 1);
       }},
      {"data at the root", [](KeyChecks& t) { t.settings.persist_path = "/"; },
       [](auto&) { return "queue data has no directory (/)"; }},
      {"same directory", [](KeyChecks& t) { t.settings.persist_path = (t.keys / "queue.bin").string(); },
       [](const KeyChecks& t) {
         // The probe would report one device for both paths here as well. The directories must be
         // compared first, or the message would speak of the file system.
         return "the queue key and the queue data are in the same directory (" + fs::canonical(t.keys).string() +
                ")";
       }},
      {"same file system", [](KeyChecks& t) { t.probe.key_device = t.probe.data_device = (8u << 8) | 3u; },
       [](const KeyChecks& t) {
         // On Linux (8 << 8) | 3 = 2051 splits into major 8 and minor 3, printed as 8:3.
         return "the queue key and the queue data are on the same filesystem (" + fs::canonical(t.keys).string() +
                " and " + fs::canonical(t.data).string() +
                " are both on device 8:3); keep the key on another one, such as a tmpfs under /run";
       }},
      {"key on a persistent file system", [](KeyChecks& t) { t.probe.persistent = true; },
       [&](const KeyChecks& t) {
         return "the queue key is not on a memory filesystem (tmpfs, ramfs or mfs): " + key(t) +
                "; set allow_persistent_key = true only for development";
       }},
      {"device probe fails", [](KeyChecks& t) { t.probe.metadata_error = Error("probe: no device"); },
       [](auto&) { return "probe: no device"; }},
      {"statfs fails", [](KeyChecks& t) { t.probe.statfs_error = Error("probe: no statfs"); },
       [](auto&) { return "probe: no statfs"; }},
  };
  for (const Case& c : cases) {
    // The fixture lives for the whole table, so each case starts by undoing the last one: a fresh
    // probe, default settings and, through SetUp, a good key file. Without this the 33-byte key or
    // the mode 0604 would spoil the cases that follow.
    TearDown();
    probe = FakeProbe{};
    settings = {};
    SetUp();
    c.arrange(*this);
    EXPECT_EQ(refusal(), c.expected(*this)) << c.name;
  }
}

TEST_F(KeyChecks, OperatingSystemFailuresCarryTheirCause) {
  settings.persist_key_path = (keys / "absent.key").string();
  auto checked = check_queue_key_files(settings, probe);
  ASSERT_FALSE(checked);
  ASSERT_NE(checked.error().cause(), nullptr);
  // Only the number is compared, ENOENT being 2.
  EXPECT_NE(checked.error().cause()->message().find("(os error 2)"), std::string::npos)
      << checked.error().cause()->message();
}

// The system calls would end either path at the NUL: the key read from, or the queue file
// deleted and written at, a shorter path than the one configured (here: the good key, and a
// file beside the configured one).
TEST_F(KeyChecks, APathWithANulIsRefusedByItsOwnCheck) {
  // The length is given because a string built from the bare literal would end at the NUL and be
  // empty.
  const std::string nul("\0", 1);
  struct Case {
    const char* name;
    std::function<void(KeyChecks&)> arrange;
    std::string expected;
  };
  // In the last case the directory part is "data", a NUL and "/x". Cut at the NUL it names the
  // existing data directory, so a plain existence test would pass.
  const std::vector<Case> cases = {
      {"key path", [&](KeyChecks& t) { t.settings.persist_key_path = (t.keys / "queue.key").string() + nul + ".old"; },
       "offline_queue.persist_key_path: the key file is missing"},
      {"data file name", [&](KeyChecks& t) { t.settings.persist_path = (t.data / "queue.bin").string() + nul + "x"; },
       "offline_queue.persist_path cannot be resolved"},
      {"data directory", [&](KeyChecks& t) { t.settings.persist_path = t.data.string() + nul + "/x/queue.bin"; },
       "offline_queue.persist_path cannot be resolved"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    probe = FakeProbe{};
    settings = {};
    SetUp();
    c.arrange(*this);
    auto checked = check_queue_key_files(settings, probe);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().message(), c.expected);
    ASSERT_NE(checked.error().cause(), nullptr);
    EXPECT_EQ(checked.error().cause()->message(), "path contains NUL");
  }
}

TEST_F(KeyChecks, AllowPersistentKeySkipsTheMemoryTestAndWarnsOnce) {
  probe.persistent = true;
  settings.allow_persistent_key = true;
  log::CaptureForTest capture;
  auto checked = check_queue_key_files(settings, probe);
  ASSERT_TRUE(checked) << checked.error().message();
  // The question is not asked at all, rather than asked and ignored, so with this setting a
  // failing statfs cannot stop the start.
  EXPECT_TRUE(probe.asked_persistent.empty());
  // In plain words: which promise to users no longer holds.
  const std::string warning = "offline_queue.allow_persistent_key = true: the queue key " +
                              fs::canonical(keys / "queue.key").string() +
                              " is not checked for a memory filesystem; kept on disk, it lets queued items survive a "
                              "reboot, so this relay must not promise users that a reboot erases what it queued for "
                              "them";
  std::size_t warnings = 0;
  for (const auto& r : capture.records()) warnings += r.level == log::Level::Warn && r.message == warning;
  EXPECT_EQ(warnings, 1u);
}

TEST(QueueTempPath, ReplacesTheExtension) {
  // The temporary stays in the directory of the queue file, which the later rename needs, since a
  // rename cannot cross file systems. In the third case the leading dot does not begin an
  // extension, so the whole name is kept and the suffix is added.
  EXPECT_EQ(queue_temp_path("/var/lib/morvi/queue.bin"), fs::path("/var/lib/morvi/queue.moq2.tmp"));
  EXPECT_EQ(queue_temp_path("/var/lib/morvi/queue"), fs::path("/var/lib/morvi/queue.moq2.tmp"));
  EXPECT_EQ(queue_temp_path("/var/lib/morvi/.queue"), fs::path("/var/lib/morvi/.queue.moq2.tmp"));
}

TEST(OsFsProbe, TellsMemoryFileSystemsApart) {
  OsFsProbe probe;
  // Six bytes: "/tmp", a NUL and an x. Cut at the NUL this would be /tmp, which normally exists,
  // and the call would succeed.
  auto nul = probe.is_persistent_filesystem(fs::path(std::string("/tmp\0x", 6)));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().message(), "path contains NUL");
  // This tests whether there is a result at all, not the bool inside it; the bool is read with *
  // below.
  EXPECT_FALSE(probe.is_persistent_filesystem("/does/not/exist"));
  EXPECT_EQ(probe.effective_uid(), ::geteuid());
  auto shm = probe.is_persistent_filesystem("/dev/shm");
  if (!shm) GTEST_SKIP() << "no /dev/shm here";
  EXPECT_FALSE(*shm) << "/dev/shm is tmpfs on Linux";
  auto root = probe.is_persistent_filesystem("/");
  // Only success is required here, because whether / is persistent depends on the machine that
  // runs the test.
  ASSERT_TRUE(root);
  auto shm_dev = probe.metadata("/dev/shm");
  auto root_dev = probe.metadata("/");
  ASSERT_TRUE(shm_dev && root_dev);
  EXPECT_NE(*shm_dev, *root_dev);
}

}  // namespace
}  // namespace morvi::signaling
