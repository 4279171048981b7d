// Save and restore of the encrypted offline-queue file through the real tables: round trip,
// age limits, the tag-key rule, files that must not restore, what the relay did not write
// (left alone by both), the atomic replacement, and knocks of a busy relay surviving a
// restart (they are not squeezed into one source's share).
#include "signaling/queue_persistence.hpp"

#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <sys/socket.h>
#include <sys/sysmacros.h>
#include <sys/un.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <thread>

#include "../support/fresh_process.hpp"
#include "../support/fifo_wait_guard.hpp"
#include "../support/filled_keys.hpp"
#include "../support/rejection_counts.hpp"
#include "../support/temp_dir.hpp"
#include "base/compact_writer.hpp"
#include "base/log.hpp"
#include "core/unix_time.hpp"
#include "sessions/process_keys.hpp"
#include "signaling/pending_delivery.hpp"

namespace morvi::signaling {
namespace {

namespace fs = std::filesystem;
using morvi::testing::who;
using sessions::OfflineQueue;

// Bytes 1 to 4 carry n, so different numbers give different payloads, while the marker and the
// length stay those of a knock.
Bytes knock_bytes(std::uint32_t n) {
  Bytes k(kKnockBytes, 0x5A);
  k[0] = kKnockMarker;
  std::memcpy(k.data() + 1, &n, sizeof n);
  return k;
}

// Two values of n stand for two different live sources, as the digest is filled with n.
sessions::SourceKey live_source(std::uint8_t n) {
  sessions::SourceKey s;
  s.tag = sessions::SourceKey::kKeyed;
  s.digest.fill(n);
  return s;
}

// The knock budget and both offline limits are taken from the same config that the state carries,
// so the tables and the code that reads s.config work with the same numbers.
state::ServerState make_state_with(const config::ServerConfig& cfg) {
  const std::uint64_t knock_budget = cfg.offline_queue.knock_budget_bytes;
  state::ServerState s;
  s.config = std::make_shared<const config::ServerConfig>(cfg);
  s.offline = std::make_shared<sessions::OfflineQueues>(4);
  s.knocks = std::make_shared<circuits::KnockStore>(knock_budget);
  s.offline_budget = std::make_shared<state::OfflineBudget>();
  s.offline_budget->max_total = cfg.offline_queue_max_total_bytes;
  s.offline_budget->max_per_recipient = cfg.offline_queue_max_bytes_per_recipient;
  return s;
}

// The defaults are a knock budget of 16 MiB and a ttl of 259'200 s, which is 72 h.
state::ServerState make_state(std::uint64_t knock_budget = 16'777'216, std::uint64_t ttl = 259'200) {
  config::ServerConfig cfg;
  cfg.offline_queue.knock_budget_bytes = knock_budget;
  cfg.offline_queue.ttl_secs = ttl;
  return make_state_with(cfg);
}

// The tables refer to the queues, the knock store and the used counter inside the state: what a
// restore puts in through them is seen through s. The state has to outlive them.
OfflineTables tables_of(const state::ServerState& s) {
  return OfflineTables{*s.offline, *s.knocks, s.offline_budget->used, s.offline_budget->max_total,
                       s.offline_budget->max_per_recipient};
}

std::size_t knock_count(const state::ServerState& s) {
  return s.knocks->with_knocks([](const circuits::KnockBook& b) { return b.records().size(); });
}

// The error and its causes, joined by ": " as the log lines write them.
std::string app_chain(const Error& error) {
  std::string text = error.message();
  for (const std::string& cause : error.causes()) text += ": " + cause;
  return text;
}

// Compares only the beginning of a message, so a caller can leave out an ending that varies. Where
// the ending matters, the test must check it separately.
std::size_t log_count(const log::CaptureForTest& capture, log::Level level, std::string_view prefix) {
  std::size_t n = 0;
  for (const auto& r : capture.records()) n += r.level == level && r.message.starts_with(prefix);
  return n;
}

struct QueueFileTest : ::testing::Test {
  const testing_support::TempDir temp{"morvi-queuefile-"};
  const fs::path dir = temp.path();
  std::shared_ptr<QueuePersistence> persistence = std::make_shared<QueuePersistence>();

  void SetUp() override {
    persistence->data_path = dir / "queue.bin";
    persistence->key.fill(0x21);
  }

  void write_file(const Bytes& bytes) const {
    // Opening for output empties an existing file, and the unnamed stream is closed at the end of
    // the statement, so a restore on the next line sees exactly these bytes.
    std::ofstream(persistence->data_path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  Bytes read_file() const {
    // A missing file reads as no bytes at all, so tests check the size before they index into the
    // result.
    std::ifstream in(persistence->data_path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
  }
  // A file sealed under `key` holding `contents`.
  Bytes sealed(const PersistedQueuesV2& contents, const QueueKey& key) const {
    // A fixed nonce makes the same contents and key give the same file on each run.
    ByteArray<kQueueFileNonceBytes> nonce{};
    nonce.fill(0x33);
    return seal_queue_file(contents, key, nonce).value();
  }
};

TEST_F(QueueFileTest, RoundTripKeepsEveryItemByteForByte) {
  state::ServerState before = make_state();
  OfflineTables t = tables_of(before);
  const std::uint64_t now = core::unix_now();
  ASSERT_EQ(requeue_salvaged_messages(who(1), {OfflineItem{Bytes{1, 2, 3}, now - 100, 0, false},
                                               OfflineItem{Bytes(1226, 0x77), now - 99, 0, false}},
                                      t),
            0u);
  // A knock is held twice, as an item in the target's offline queue and as a record in the knock
  // store. The end of this test therefore checks both places.
  before.knocks->insert(who(2), who(9), knock_bytes(1), now - 10, *before.offline, live_source(4));
  before.knocks->insert(who(2), who(8), knock_bytes(2), now - 5, *before.offline, live_source(5));
  const OfflineQueue queue1 = before.offline->get(who(1)).value();
  const OfflineQueue queue2 = before.offline->get(who(2)).value();

  ASSERT_TRUE(save_queue_file(before, *persistence));
  struct stat st {};
  ASSERT_EQ(::stat(persistence->data_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(dir / "queue.moq2.tmp"));
  const Bytes file = read_file();
  // 45 = 5 of magic and version + 24 of nonce + 16 of tag, the size of a file with no ciphertext.
  // Asserted first because the next lines index into the bytes.
  ASSERT_GE(file.size(), 45u);
  EXPECT_EQ(std::string(file.begin(), file.begin() + 4), "MOQ2");
  EXPECT_EQ(file[4], 1);

  // A second, empty state, so whatever it holds afterwards can only have come from the file. The
  // expected 4 are two messages and two knocks.
  state::ServerState after = make_state();
  log::CaptureForTest capture;
  EXPECT_TRUE(restore_from_queue_file(persistence->data_path, persistence->key, after));
  EXPECT_EQ(log_count(capture, log::Level::Info, "Restored 4 queued items from the encrypted queue file"), 1u);
  EXPECT_FALSE(fs::exists(persistence->data_path)) << "a file is restored at most once";

  // The ids of restored knocks may differ from the saved ones, so both sides are compared with
  // their ids set to 0. The messages were queued with id 0 and are compared as they are. The
  // vector is taken by value, which leaves the original alone.
  auto strip_ids = [](std::vector<OfflineItem> items) {
    for (auto& i : items) i.id = 0;
    return items;
  };
  const OfflineQueue restored1 = after.offline->get(who(1)).value();
  EXPECT_EQ(restored1.items, queue1.items);
  EXPECT_EQ(restored1.bytes, queue1.bytes);
  // The byte budget must be charged again for what was restored. If it were not, the queues could
  // grow past their limit after a restart.
  EXPECT_EQ(after.offline_budget->used.load(), before.offline_budget->used.load());
  EXPECT_EQ(strip_ids(after.offline->get(who(2)).value().items), strip_ids(queue2.items));
  EXPECT_EQ(knock_count(after), 2u);
}

// A save while a delivery is under way keeps the items it has taken, the one being sent
// included, in front: until they reach the connection they are still the queue's.
TEST_F(QueueFileTest, ASaveDuringADeliveryKeepsWhatItHasTaken) {
  state::ServerState before = make_state();
  OfflineTables t = tables_of(before);
  const std::uint64_t now = core::unix_now();
  ASSERT_EQ(requeue_salvaged_messages(who(1), {OfflineItem{Bytes{1}, now, 0, false}, OfflineItem{Bytes{2}, now, 0, false},
                                               OfflineItem{Bytes{3}, now, 0, false}},
                                      t),
            0u);
  // From here the items are in three places: next() takes {1} into first, {2} and {3} stay with
  // pending, and {4} is queued later. The save has to join them in that order. Both pending and
  // first must still be alive when it runs.
  auto pending = find_pending_for_identity(t, who(1));
  ASSERT_TRUE(pending);
  auto first = pending->next();
  ASSERT_EQ(requeue_salvaged_messages(who(1), {OfflineItem{Bytes{4}, now, 0, false}}, t), 0u);
  ASSERT_TRUE(save_queue_file(before, *persistence));

  state::ServerState after = make_state();
  EXPECT_TRUE(restore_from_queue_file(persistence->data_path, persistence->key, after));
  const auto restored = after.offline->get(who(1));
  ASSERT_TRUE(restored);
  std::vector<Bytes> payloads;
  for (const OfflineItem& item : restored->items) payloads.push_back(item.payload);
  EXPECT_EQ(payloads, (std::vector<Bytes>{{1}, {2}, {3}, {4}}));
}

TEST_F(QueueFileTest, AgeLimitsDropOldRecordsAndClampFutureOnes) {
  // A fixed time instead of the clock, so that an age of exactly the limit and one second more can
  // be told apart.
  const std::uint64_t now = 10'000'000;
  const Bytes k = knock_bytes(0);
  const Bytes m{9, 9};
  auto rec = [](std::uint64_t ts, bool knock, const Bytes& p) { return PersistedRecord{ts, knock, p}; };
  PersistedQueuesV2 contents;
  // The ttl here is 400'000 s, longer than 72 h, so the two kinds have different limits: 259'200 s
  // for a knock and the full ttl for a message. The first knock is 262'800 s old and goes, as does
  // the message of 400'001 s. Three records remain.
  contents.queues.push_back(PersistedQueue{who(1).bytes,
                                           {
                                               rec(now - 73 * 3600, true, k),   // 73 h: over 72 h whatever the ttl
                                               rec(now - 259'200, true, k),     // exactly 72 h: kept
                                               rec(now - 400'000, false, m),    // exactly ttl: kept
                                               rec(now - 400'001, false, m),    // one second over: dropped
                                               rec(now + 5'000, false, m),      // stamped in the future
                                           }});
  state::ServerState s = make_state(16'777'216, 400'000);
  OfflineTables t = tables_of(s);
  const RestoreCounts counts = restore_persisted_queues(contents, t, now, 400'000);
  EXPECT_EQ(counts.restored, 3u);
  EXPECT_EQ(counts.expired, 2u);
  EXPECT_EQ(counts.over_caps, 0u);
  // The kept knock ends up last although it stood before the messages in the file: messages are
  // put back first, and among themselves they keep the file's order.
  const OfflineQueue q = s.offline->get(who(1)).value();
  ASSERT_EQ(q.items.size(), 3u);
  EXPECT_EQ(q.items[0].time, now - 400'000);
  EXPECT_EQ(q.items[1].time, now) << "a future stamp is restored with the current time";
  EXPECT_TRUE(q.items[2].knock);
  EXPECT_EQ(q.items[2].time, now - 259'200);

  // With a short ttl the knock limit is the ttl.
  state::ServerState short_ttl = make_state(16'777'216, 100);
  OfflineTables t2 = tables_of(short_ttl);
  PersistedQueuesV2 knocks;
  // The lower of the two limits applies, min(100, 259'200) = 100: an age of 100 s is kept and 101
  // s is dropped.
  knocks.queues.push_back(PersistedQueue{who(2).bytes, {rec(now - 100, true, k), rec(now - 101, true, k)}});
  const RestoreCounts c2 = restore_persisted_queues(knocks, t2, now, 100);
  EXPECT_EQ(c2.restored, 1u);
  EXPECT_EQ(c2.expired, 1u);
}

TEST_F(QueueFileTest, FilesThatMustNotRestoreLeaveTheServerEmptyAndAreGone) {
  PersistedQueuesV2 contents;
  const Bytes m{1, 2, 3};
  contents.queues.push_back(PersistedQueue{who(1).bytes, {PersistedRecord{core::unix_now(), false, m}}});
  // The file must carry this process's tag key. Otherwise even the good file at the end would
  // restore nothing, and the cases would not show their own fault.
  contents.tag_key = sessions::init_tag_key();
  const Bytes good = sealed(contents, persistence->key);
  QueueKey other = persistence->key;
  other[5] ^= 1;
  Bytes another_version = good;
  another_version[4] = 2;
  Bytes garbage_plaintext = [&] {
    // Decrypts fine but is not the layout: a knock flag of 7.
    Bytes plain(32 + 8 + 8 + 32 + 8 + 17 + 3, 0);
    // One queue at 40, one record at 80 and the flag at 96, each count being the low byte of a
    // little-endian number. The payload length stays 0, so the last 3 bytes merely trail, which
    // the decoder allows. The flag is then the only fault.
    plain[40] = 1;
    plain[80] = 1;
    plain[96] = 7;
    return plain;
  }();
  Bytes bad_layout = [&] {
    // Put together by hand, because the sealing function takes records whose knock field is a bool
    // and so cannot produce a flag of 7.
    Bytes file(kQueueFilePrefixBytes, 0);
    std::memcpy(file.data(), "MOQ2", 4);
    file[4] = 1;
    file.resize(file.size() + garbage_plaintext.size() + kQueueFileTagBytes);
    ByteArray<kQueueFileNonceBytes> nonce{};
    std::copy(nonce.begin(), nonce.end(), file.begin() + 5);
    unsigned long long n = 0;
    // The ciphertext and its tag are written directly behind the 29-byte prefix. The first 5 bytes
    // go in as additional data, so the tag covers them and they must be in place before this call.
    crypto_aead_xchacha20poly1305_ietf_encrypt(file.data() + 29, &n, garbage_plaintext.data(),
                                               garbage_plaintext.size(), file.data(), 5, nullptr, nonce.data(),
                                               persistence->key.data());
    return file;
  }();
  // The warning names the file and tells a key that does not open it from a file that is
  // damaged whatever the key.
  const std::string does_not_decrypt =
      "it does not decrypt with this queue key: the key is not the one the file was saved with, or the file is "
      "damaged";
  const std::string not_moq2 = "the file is damaged: not an MOQ2 file (too short, or another header)";
  struct Case {
    const char* name;
    Bytes file;
    std::string reason;
  };
  // The last reason ends at the open bracket because the decoder's own words follow it. This works
  // since log_count compares only the beginning of a message.
  const Case cases[] = {
      {"truncated", Bytes(good.begin(), good.end() - 7), does_not_decrypt},
      {"another version", another_version, not_moq2},
      {"another key", sealed(contents, other), does_not_decrypt},
      {"44 bytes", Bytes(good.begin(), good.begin() + 44), not_moq2},
      {"45 bytes", Bytes(good.begin(), good.begin() + 45), does_not_decrypt},
      {"decrypts but does not decode", bad_layout,
       "the file is damaged: it decrypts with this queue key but does not decode ("},
  };
  for (const Case& c : cases) {
    // Written anew for each case, as the restore deletes the file whether or not it could use it.
    write_file(c.file);
    state::ServerState s = make_state();
    log::CaptureForTest capture;
    // A damaged file of the relay's own is no reason to refuse the start, so the result is a
    // success and only the warning tells of the loss.
    EXPECT_TRUE(restore_from_queue_file(persistence->data_path, persistence->key, s));
    EXPECT_EQ(log_count(capture, log::Level::Warn,
                        "Encrypted queue file " + persistence->data_path.string() + " could not be read: " + c.reason),
              1u)
        << c.name;
    // The count above looked only at the beginning, so the end of the warning is checked here, on
    // each warning there is.
    for (const auto& r : capture.records()) {
      if (r.level == log::Level::Warn) {
        EXPECT_TRUE(r.message.ends_with("; starting empty")) << r.message;
      }
    }
    EXPECT_EQ(log_count(capture, log::Level::Info, "Restored"), 0u) << c.name;
    EXPECT_TRUE(s.offline->empty()) << c.name;
    EXPECT_FALSE(fs::exists(persistence->data_path)) << c.name;
  }
  // The same contents under the right key do restore (the cases above fail for their fault).
  write_file(good);
  state::ServerState s = make_state();
  EXPECT_TRUE(restore_from_queue_file(persistence->data_path, persistence->key, s));
  EXPECT_EQ(s.offline->size(), 1u);
}

TEST_F(QueueFileTest, AFileLargerThanAnySaveIsRefused) {
  config::ServerConfig cfg;
  cfg.offline_queue_max_total_bytes = 1000;
  cfg.offline_queue.knock_budget_bytes = 24;
  // Twice the sum of both budgets plus 1 MiB: 2 * (1000 + 24) + 1'048'576 = 1'050'624, the number
  // that the warning below prints.
  EXPECT_EQ(queue_file_size_limit(cfg), 2 * 1024 + 1'048'576u);
  // UINT64_MAX - 3 plus 24 would wrap to 20 and give a tiny limit that refuses good files. The
  // result stops at the largest value instead.
  cfg.offline_queue_max_total_bytes = UINT64_MAX - 3;
  EXPECT_EQ(queue_file_size_limit(cfg), UINT64_MAX);

  cfg.offline_queue_max_total_bytes = 1000;
  state::ServerState s = make_state_with(cfg);
  // One byte over the limit. It begins with the magic, so it counts as the relay's own file and is
  // discarded with a warning instead of stopping the start.
  Bytes too_large(2 * 1024 + 1'048'576 + 1, 0);
  std::memcpy(too_large.data(), "MOQ2", 4);
  write_file(too_large);
  log::CaptureForTest capture;
  EXPECT_TRUE(restore_from_queue_file(persistence->data_path, persistence->key, s));
  EXPECT_EQ(log_count(capture, log::Level::Warn,
                      "Encrypted queue file " + persistence->data_path.string() +
                          " could not be read: it holds more than 1050624 bytes, more than any saved queue can be; "
                          "starting empty"),
            1u);
  EXPECT_FALSE(fs::exists(persistence->data_path));
}

TEST_F(QueueFileTest, NoFileRestoresNothingSilently) {
  state::ServerState s = make_state();
  log::CaptureForTest capture;
  EXPECT_TRUE(restore_from_queue_file(persistence->data_path, persistence->key, s));
  // A relay started for the first time has no file, so this is a normal start and nothing is
  // logged at any level.
  EXPECT_TRUE(capture.records().empty());
  EXPECT_TRUE(s.offline->empty());
}

TEST_F(QueueFileTest, AFileThatCannotBeDeletedIsNotRestored) {
  if (::geteuid() == 0) GTEST_SKIP() << "root may delete from a read-only directory";
  state::ServerState before = make_state();
  OfflineTables t = tables_of(before);
  requeue_salvaged_messages(who(1), {OfflineItem{Bytes{1}, core::unix_now(), 0, false}}, t);
  ASSERT_TRUE(save_queue_file(before, *persistence));
  ::chmod(dir.c_str(), 0500);
  // In a directory of mode 0500 the file can still be opened and read, but its name cannot be
  // removed. The mode is put back straight after the restore, before the checks, so that the
  // temporary directory can be cleaned up.
  state::ServerState s = make_state();
  log::CaptureForTest capture;
  EXPECT_TRUE(restore_from_queue_file(persistence->data_path, persistence->key, s));
  ::chmod(dir.c_str(), 0700);
  EXPECT_EQ(log_count(capture, log::Level::Warn,
                      "Encrypted queue file " + persistence->data_path.string() +
                          " could not be deleted after reading (Permission denied (os error 13)); remove it by hand"),
            1u);
  // Had the items been restored with the file still there, the next start would restore and
  // deliver them a second time.
  EXPECT_TRUE(s.offline->empty());
}

// ---- what the relay did not write ------------------------------------------------------

// Things an operator's slip or another program may leave at the queue path, with what the
// messages call them. A maker that cannot work here (a device node without root) says why.
struct ForeignThing {
  // Used word for word in the expected messages, so it has to match the relay's own description.
  const char* found;
  std::function<std::optional<std::string>(const fs::path&)> make;  // the reason to skip, if any
};

// Returns no reason in either case: a failed maker is recorded as a test failure and the case
// still runs. Only a maker that returns a text is skipped.
std::optional<std::string> made(bool ok) {
  if (!ok) ADD_FAILURE() << "could not make the test file: " << std::strerror(errno);
  return std::nullopt;
}

// The list goes past wrong contents to things that plain file calls handle badly: opening a FIFO
// to read can block, and a link to a missing file looks like no file to a call that follows it.
// "MOQ" is shorter than the magic, and "MOQ1" differs from it in the last byte only.
std::vector<ForeignThing> foreign_things() {
  // Captures the text by value, because the returned maker runs long after this call has ended.
  auto text = [](std::string content) {
    return [content](const fs::path& p) {
      std::ofstream(p, std::ios::binary) << content;
      return made(fs::exists(p));
    };
  };
  return {
      {"a file of 22 bytes that does not begin with MOQ2", text("another program's data")},
      {"a file of 3 bytes that does not begin with MOQ2", text("MOQ")},
      {"a file of 64 bytes that does not begin with MOQ2", text("MOQ1" + std::string(60, 'z'))},
      {"a FIFO", [](const fs::path& p) { return made(::mkfifo(p.c_str(), 0600) == 0); }},
      {"a directory", [](const fs::path& p) { return made(fs::create_directory(p)); }},
      {"a socket",
       [](const fs::path& p) {
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         // The test uses >= to leave room for the closing NUL, so it must stay ahead of the
         // strcpy, which checks no length.
         if (p.native().size() >= sizeof address.sun_path) return std::optional<std::string>("path too long");
         std::strcpy(address.sun_path, p.c_str());
         const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
         // Binding is what creates the name on disk. It remains after the descriptor is closed, so
         // a socket with nobody behind it is left for the relay to find.
         const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
         ::close(fd);
         return made(bound);
       }},
      {"a character device",
       [](const fs::path& p) -> std::optional<std::string> {
         if (::geteuid() != 0) return "making a device node needs root";
         return made(::mknod(p.c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0);  // the null device's numbers
       }},
      {"a symbolic link to a missing file",
       [](const fs::path& p) { return made(::symlink((p.string() + ".gone").c_str(), p.c_str()) == 0); }},
  };
}

// Kind, identity and content of what is at a path, to see that it was left exactly as it was.
struct PathSnapshot {
  mode_t mode = 0;
  ino_t inode = 0;
  dev_t rdev = 0;
  std::string content;  // a regular file's bytes, a link's target
  bool operator==(const PathSnapshot&) const = default;
};

PathSnapshot snapshot_of(const fs::path& p) {
  PathSnapshot snap;
  struct stat st {};
  // lstat looks at a link itself, not at its target. A path with nothing there gives the default
  // values, whose mode 0 equals no existing thing, so a deletion shows up as a difference.
  if (::lstat(p.c_str(), &st) != 0) return snap;
  snap.mode = st.st_mode;
  snap.inode = st.st_ino;
  snap.rdev = st.st_rdev;
  // Only a regular file is opened. Reading a FIFO here would make the test itself wait.
  if (S_ISREG(st.st_mode)) {
    std::ifstream in(p, std::ios::binary);
    snap.content.assign(std::istreambuf_iterator<char>(in), {});
  } else if (S_ISLNK(st.st_mode)) {
    snap.content = fs::read_symlink(p).string();
  }
  return snap;
}

// Puts each thing at `path` in turn and runs `check` on it, which must neither wait on a FIFO
// nor change what is there.
void with_each_foreign_thing(const fs::path& path, const std::vector<ForeignThing>& things,
                             const std::function<void(const ForeignThing&)>& check) {
  for (const ForeignThing& thing : things) {
    SCOPED_TRACE(thing.found);
    // Clears what the previous case left, directories included, as most makers fail when the name
    // is already taken.
    fs::remove_all(path);
    if (auto skip = thing.make(path)) {
      std::cout << "note: the case of " << thing.found << " is skipped: " << *skip << "\n";
      continue;
    }
    const PathSnapshot before = snapshot_of(path);
    // Set up before the check, so a wait on a FIFO is noticed by finish() and reported as a
    // failure. An ASSERT that fails inside the check leaves only that function, so both
    // expectations below still run.
    testing_support::FifoWaitGuard guard(path);
    check(thing);
    EXPECT_FALSE(guard.finish()) << "waited on a FIFO";
    EXPECT_TRUE(snapshot_of(path) == before) << "left exactly as it was";
  }
}

// The restore is given the path to read as an argument, but its message names the path from the
// config, so the state has to carry it.
state::ServerState state_configured_with(const fs::path& persist_path) {
  config::ServerConfig cfg;
  cfg.offline_queue.persist_path = persist_path.string();
  return make_state_with(cfg);
}

// Anything at the queue path that the relay did not write stops start-up with the path and
// what is there, and stays as it was: not read to its end, not deleted, not waited on.
TEST_F(QueueFileTest, WhatTheRelayDidNotWriteStopsTheStartAndStays) {
  const fs::path& path = persistence->data_path;
  const std::string tail =
      ", not a queue file the relay wrote; the relay leaves it as it is and does not start: move it away or set "
      "persist_path to another file";
  with_each_foreign_thing(path, foreign_things(), [&](const ForeignThing& thing) {
    state::ServerState s = state_configured_with(path);
    log::CaptureForTest capture;
    const Status restored = restore_from_queue_file(path, persistence->key, s);
    ASSERT_FALSE(restored.ok());
    EXPECT_EQ(restored.error().message(),
              "offline_queue.persist_path " + path.string() + " is " + thing.found + tail);
    EXPECT_TRUE(s.offline->empty());
    EXPECT_EQ(log_count(capture, log::Level::Info, "Restored"), 0u);
  });

  // Reached through a symbolic link, the message names the configured path too.
  fs::remove_all(path);
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  // The restore receives the path behind the link while the config holds the link. When the two
  // differ, the message has to show both, or an operator would look for a path that the settings
  // never mention.
  const fs::path link = dir / "queue-link";
  fs::create_symlink(path, link);
  state::ServerState s = state_configured_with(link);
  const Status restored = restore_from_queue_file(path, persistence->key, s);
  ASSERT_FALSE(restored.ok());
  EXPECT_EQ(restored.error().message(),
            "offline_queue.persist_path " + link.string() + " leads to " + path.string() + ", which is a FIFO" + tail);
}

// A damaged file that begins with the magic is the relay's own: discarded with the warning.
// An empty file (a save whose data never reached the disk) counts as no file at all.
TEST_F(QueueFileTest, AnEmptyFileCountsAsNoFile) {
  write_file(Bytes{});
  state::ServerState s = make_state();
  log::CaptureForTest capture;
  EXPECT_TRUE(restore_from_queue_file(persistence->data_path, persistence->key, s));
  EXPECT_TRUE(capture.records().empty());
  EXPECT_TRUE(s.offline->empty());
  // The second half of the rule: a save must also accept the empty file as its own and replace it,
  // or one interrupted save would block the later ones.
  ASSERT_TRUE(save_queue_file(s, *persistence));
  const Bytes saved = read_file();
  ASSERT_GE(saved.size(), kQueueFileMinBytes);
  EXPECT_EQ(std::string(saved.begin(), saved.begin() + 4), "MOQ2");
}

// Looked at just before the rename: a save replaces only the relay's own file (a queue file,
// even a damaged one, or an empty file) or nothing. Anything else stays as it was, the save
// fails naming the path, and its temporary file is gone.
TEST_F(QueueFileTest, ASaveReplacesOnlyTheRelaysOwnFile) {
  const fs::path& path = persistence->data_path;
  const fs::path temp = dir / "queue.moq2.tmp";
  // Only the first four bytes resemble a queue file. The function writes finished bytes and does
  // not look inside them, so no sealing is needed here.
  const std::string contents = "MOQ2 and the rest of a new file";
  std::vector<ForeignThing> foreign = foreign_things();
  // Its target is a proper queue file, yet the save refuses: a rename would replace the link
  // itself and leave the target with the old contents. The save therefore judges what is at the
  // path, not what it leads to.
  foreign.push_back({"a symbolic link", [&](const fs::path& p) {
                       std::ofstream(dir / "own.bin", std::ios::binary) << "MOQ2 a queue file elsewhere";
                       return made(::symlink((dir / "own.bin").c_str(), p.c_str()) == 0);
                     }});
  with_each_foreign_thing(path, foreign, [&](const ForeignThing& thing) {
    const Status saved = write_queue_file_atomically(path, as_bytes(contents));
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error().message(), path.string() + ": it is " + thing.found +
                                           ", not a queue file the relay wrote, so the save leaves it as it is");
    // Uses the status of the name itself, so that even a dangling link left there would count as
    // existing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(temp)));
  });

  // No value means that no file is made, while an empty string makes a file of 0 bytes. The
  // optional keeps these two cases apart.
  const std::pair<const char*, std::optional<std::string>> own[] = {
      {"nothing", std::nullopt}, {"an empty file", ""}, {"a damaged queue file", "MOQ2 cut short"}};
  for (const auto& [name, before] : own) {
    SCOPED_TRACE(name);
    fs::remove_all(path);
    if (before) std::ofstream(path, std::ios::binary) << *before;
    ASSERT_TRUE(write_queue_file_atomically(path, as_bytes(contents)));
    const Bytes now_there = read_file();
    EXPECT_EQ(std::string(now_there.begin(), now_there.end()), contents);
  }
}

TEST_F(QueueFileTest, AnotherTagKeyRestoresNothing) {
  (void)sessions::init_tag_key();  // fixed now, whatever happened before in this process
  PersistedQueuesV2 contents;
  contents.tag_key = sessions::init_tag_key();
  // The process's key is already fixed at this point, so the file's key cannot be adopted and one
  // changed byte must be enough to refuse the contents.
  contents.tag_key[0] ^= 0xFF;
  const Bytes m{4, 5};
  contents.queues.push_back(PersistedQueue{who(1).bytes, {PersistedRecord{core::unix_now(), false, m}}});
  write_file(sealed(contents, persistence->key));
  state::ServerState s = make_state();
  log::CaptureForTest capture;
  EXPECT_TRUE(restore_from_queue_file(persistence->data_path, persistence->key, s));
  EXPECT_EQ(log_count(capture, log::Level::Warn,
                      "Encrypted queue file was written under another tag key; starting empty"),
            1u);
  EXPECT_EQ(log_count(capture, log::Level::Info, "Restored"), 0u);
  EXPECT_TRUE(s.offline->empty());
  EXPECT_FALSE(fs::exists(persistence->data_path));
}

TEST_F(QueueFileTest, TheFileFixesTheTagKeyOfAFreshProcess) {
  Blake3Key file_key{};
  file_key.fill(0xC7);
  PersistedQueuesV2 contents;
  contents.tag_key = file_key;
  const Bytes m{4, 5};
  contents.queues.push_back(PersistedQueue{who(1).bytes, {PersistedRecord{core::unix_now(), false, m}}});
  write_file(sealed(contents, persistence->key));
  // A process fixes its tag key once, and other tests here have done so already, hence the new
  // process. In it the restore has to come before init_tag_key(): the file's key is then the first
  // one set, and the later call returns that key instead of making another.
  MORVI_EXPECT_IN_FRESH_PROCESS({
    state::ServerState s = make_state();
    const bool ran = restore_from_queue_file(persistence->data_path, persistence->key, s).ok();
    const bool fixed = sessions::init_tag_key() == file_key;
    const bool restored = ran && s.offline->size() == 1;
    testing_support::exit_with_check(fixed && restored, "tag key fixed: " + std::to_string(fixed) +
                                                            ", restored: " + std::to_string(restored));
  });
}

// ---- knocks of a busy relay ------------------------------------------------------------

PersistedQueuesV2 knocks_for(const std::vector<std::pair<std::uint8_t, std::uint32_t>>& per_target,
                             std::vector<Bytes>& storage, std::uint64_t time) {
  PersistedQueuesV2 contents;
  std::uint32_t serial = 0;
  std::size_t total = 0;
  for (const auto& [target, n] : per_target) total += n;
  // The payloads live in the caller's storage, which should be kept as long as the contents.
  // Reserving the full number first means that push_back never reallocates, so references to
  // earlier elements stay valid.
  storage.reserve(total);
  for (const auto& [target, n] : per_target) {
    PersistedQueue q{who(target).bytes, {}};
    for (std::uint32_t i = 0; i < n; ++i) {
      // The serial runs on across the targets, so no two knocks share a payload.
      storage.push_back(knock_bytes(serial++));
      q.records.push_back(PersistedRecord{time, true, storage.back()});
    }
    contents.queues.push_back(std::move(q));
  }
  return contents;
}

TEST_F(QueueFileTest, RestoredKnocksAreNotCutToOneSourceShare) {
  // The default budget's sender share (1 MiB) holds 204 knocks; a busy relay saved 300.
  const std::uint64_t now = 5'000'000;
  std::vector<Bytes> storage;
  const PersistedQueuesV2 contents = knocks_for({{1, 100}, {2, 100}, {3, 100}}, storage, now - 60);
  state::ServerState s = make_state();
  OfflineTables t = tables_of(s);
  // Created before the restore, because it counts the rejections from this point on.
  morvi::testing::RejectionDelta evicted("knock_evicted");
  // At 5120 bytes a knock, 1 MiB holds 1'048'576 / 5120 = 204 whole knocks. If all 300 were
  // charged to one source, 96 would be lost. Against the entire budget of 16 MiB they fit easily.
  const RestoreCounts counts = restore_persisted_queues(contents, t, now, 259'200);
  EXPECT_EQ(counts.restored, 300u);
  EXPECT_EQ(counts.over_caps, 0u);
  EXPECT_EQ(knock_count(s), 300u);
  EXPECT_EQ(evicted.count(), 0u);

  // The first salvage after start-up does not push them out either.
  requeue_salvaged_messages(who(4), {OfflineItem{knock_bytes(9999), now, 0, true}}, t);
  EXPECT_EQ(knock_count(s), 301u);
  EXPECT_EQ(evicted.count(), 0u);
}

TEST_F(QueueFileTest, RestoredKnocksStillMeetThePerTargetCapAndTheBudget) {
  const std::uint64_t now = 5'000'000;
  {
    std::vector<Bytes> storage;
    const PersistedQueuesV2 contents = knocks_for({{1, 250}}, storage, now - 60);
    state::ServerState s = make_state();
    OfflineTables t = tables_of(s);
    const RestoreCounts counts = restore_persisted_queues(contents, t, now, 259'200);
    // A single target keeps at most 200 knocks, whatever room the budget has, so 50 of the 250 are
    // turned away and counted as over the caps.
    EXPECT_EQ(counts.restored, 200u);
    EXPECT_EQ(counts.over_caps, 50u);
    EXPECT_EQ(s.offline->get(who(1)).value().items.size(), 200u);
  }
  {
    // A budget of 16 knocks.
    std::vector<Bytes> storage;
    const PersistedQueuesV2 contents = knocks_for({{1, 10}, {2, 10}}, storage, now - 60);
    // 16 * 5120 = 81'920 bytes. Neither target comes near its own cap with 10 knocks, so it is the
    // budget that lets in 16 of the 20.
    state::ServerState s = make_state(16 * 5120);
    OfflineTables t = tables_of(s);
    const RestoreCounts counts = restore_persisted_queues(contents, t, now, 259'200);
    EXPECT_EQ(counts.restored, 16u);
    EXPECT_EQ(counts.over_caps, 4u);
    EXPECT_EQ(knock_count(s), 16u);
    // A live source wins room back from the restored knocks.
    s.knocks->insert(who(3), who(7), knock_bytes(777), now, *s.offline, live_source(1));
    // The store was full, so an unchanged count together with the new target in the queues means
    // that one restored knock had to make way.
    EXPECT_EQ(knock_count(s), 16u);
    EXPECT_TRUE(s.offline->contains(who(3)));
  }
}

TEST_F(QueueFileTest, TheRestoreLogsWhatItKeptAndWhatItDropped) {
  const std::uint64_t now = core::unix_now();
  std::vector<Bytes> storage;
  PersistedQueuesV2 contents = knocks_for({{1, 205}}, storage, now - 60);
  contents.tag_key = sessions::init_tag_key();
  // It is 300'000 s old, over the 259'200 s limit. It counts as expired although its target is
  // also full, which gives 1 expired and 205 - 200 = 5 over the caps, 6 in all. Reusing the first
  // payload does no harm, since this record is dropped for its age.
  contents.queues[0].records.push_back(PersistedRecord{now - 300'000, true, storage[0]});  // expired
  write_file(sealed(contents, persistence->key));
  state::ServerState s = make_state();
  log::CaptureForTest capture;
  EXPECT_TRUE(restore_from_queue_file(persistence->data_path, persistence->key, s));
  EXPECT_EQ(log_count(capture, log::Level::Info, "Restored 200 queued items from the encrypted queue file"), 1u);
  EXPECT_EQ(log_count(capture, log::Level::Info,
                      "Dropped 6 queued items of the encrypted queue file (1 expired, 5 over the offline caps)"),
            1u);
}

// ---- the atomic replacement ------------------------------------------------------------

TEST_F(QueueFileTest, ALeftoverTemporaryFileIsReplaced) {
  const fs::path temp = dir / "queue.moq2.tmp";
  // The text does not begin with MOQ2 and is removed all the same: the rule about things the relay
  // did not write protects the queue path, while the temporary name belongs to the relay.
  std::ofstream(temp) << "half a file from a killed save";
  ::chmod(temp.c_str(), 0644);
  ASSERT_TRUE(write_queue_file_atomically(persistence->data_path, as_bytes("MOQ2 new contents")));
  EXPECT_FALSE(fs::exists(temp));
  const Bytes now_there = read_file();
  EXPECT_EQ(std::string(now_there.begin(), now_there.end()), "MOQ2 new contents");
}

// The error begins with the file it is about, the operating system's words after it.
TEST_F(QueueFileTest, AFailedSaveLeavesThePreviousFileIntactAndNamesTheFile) {
  ASSERT_TRUE(write_queue_file_atomically(persistence->data_path, as_bytes("MOQ2 previous")));
  const fs::path temp = dir / "queue.moq2.tmp";
  fs::create_directory(temp);  // the temporary cannot be removed or created
  // With something inside, the directory cannot be removed by a call that would delete an empty
  // one, so the failure does not depend on which call the save uses.
  fs::create_directory(temp / "inside");
  const Status saved = write_queue_file_atomically(persistence->data_path, as_bytes("MOQ2 next"));
  ASSERT_FALSE(saved);
  EXPECT_EQ(app_chain(saved.error()),
            temp.string() + ": cannot remove this leftover temporary file: Is a directory (os error 21)");
  // The save fails at the temporary name, before anything touches the queue path, so the old file
  // is still complete.
  const Bytes kept = read_file();
  EXPECT_EQ(std::string(kept.begin(), kept.end()), "MOQ2 previous");

  // A directory the save cannot create its file in.
  persistence->data_path = dir / "missing" / "queue.bin";
  state::ServerState s = make_state();
  // The save does not create a missing directory. The error names the temporary file because that
  // is the first thing it tries to create.
  const Status failed = save_queue_file(s, *persistence);
  ASSERT_FALSE(failed);
  EXPECT_EQ(app_chain(failed.error()),
            (dir / "missing" / "queue.moq2.tmp").string() +
                ": cannot create the temporary file: No such file or directory (os error 2)");
}

TEST_F(QueueFileTest, ConcurrentSavesDoNotOverlap) {
  state::ServerState s = make_state();
  OfflineTables t = tables_of(s);
  requeue_salvaged_messages(who(1), {OfflineItem{Bytes(4096, 1), core::unix_now(), 0, false}}, t);
  // All 20 saves go through one persistence object and so share one temporary name. If two
  // overlapped, one could remove or rename the file that the other is still writing.
  std::vector<std::thread> savers;
  std::atomic<int> failures{0};
  for (int i = 0; i < 4; ++i) {
    savers.emplace_back([&] {
      // Each save that fails adds one. The counter is atomic because all four threads add to it.
      for (int j = 0; j < 5; ++j) failures += save_queue_file(s, *persistence) ? 0 : 1;
    });
  }
  for (auto& th : savers) th.join();
  EXPECT_EQ(failures.load(), 0);
  state::ServerState after = make_state();
  // Runs after the threads have been joined, so it reads the file of the last save. The one
  // message coming back whole shows that no mixture of two saves was left behind.
  EXPECT_TRUE(restore_from_queue_file(persistence->data_path, persistence->key, after));
  EXPECT_EQ(after.offline->get(who(1)).value().items.size(), 1u);
}

}  // namespace
}  // namespace morvi::signaling
