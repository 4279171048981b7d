/*
 * Carries queued messages and knocks over a restart through one encrypted file. At start-up
 * restore_offline_queue takes the key and calls restore_from_queue_file, which reads and deletes
 * the file, decrypts and decodes it, adopts its tag key and files the records into the live
 * tables. While running, save_queue_file copies the queues, seals them under a fresh nonce and has
 * write_queue_file_atomically swap the result into place. Decoded records are views, so the buffer
 * behind them must outlive them in both directions. The restore has to come before anything else
 * fixes the tag key, or the file's recipients may no longer match.
 */
#include "signaling/queue_persistence.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/os_error.hpp"
#include "base/random.hpp"
#include "base/saturating.hpp"
#include "base/unique_fd.hpp"
#include "core/unix_time.hpp"
#include "sessions/process_keys.hpp"
#include "signaling/own_queue_file.hpp"
#include "signaling/queue_key_checks.hpp"
#include "signaling/server_signaling.hpp"

namespace morvi::signaling {
namespace {

namespace fs = std::filesystem;
constexpr auto kTarget = log_target::kPersist;

// Reads grow the buffer by at most 1 MiB at a time, so memory follows what actually arrives rather
// than the size limit.
constexpr std::size_t kReadChunkBytes = 1 << 20;

// Adding a value to itself through saturating_add pins the result at the maximum: 2^63 doubled
// would otherwise wrap to 0.
std::uint64_t saturating_double(std::uint64_t a) { return saturating_add(a, a); }

std::size_t stored_knocks(circuits::KnockStore& knocks) {
  return knocks.with_knocks([](const circuits::KnockBook& book) { return book.records().size(); });
}

// Writes all of `data`, retrying short writes and interruptions.
Status write_all(int fd, ByteView data) {
  std::size_t done = 0;
  // A write of 10 bytes that stores 4 continues at offset 4 with the remaining 6. An error leaves
  // a partial file behind, which the caller has to remove.
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// Flushes a file or directory to stable storage; on macOS fsync alone only reaches the
// drive's cache, so the full flush is asked for first.
Status flush_to_disk(int fd) {
#if defined(__APPLE__) && defined(F_FULLFSYNC)
  if (::fcntl(fd, F_FULLFSYNC) == 0) return {};
#endif
  // Also reached on macOS when the full flush is refused, as some filesystems do not support it.
  if (::fsync(fd) != 0) return fail(os_error(errno));
  return {};
}

// A descriptor whose close is checked: close() reports late write-back errors.
class OwnedFd {
 public:
  // Accepts the negative result of a failed open() as well; valid() tells the two apart, and the
  // destructor then closes nothing.
  explicit OwnedFd(int fd) : fd_(fd) {}
  // Two owners would close one number twice, and by the second time it could belong to another
  // file.
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd() { reset(); }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Drops any error from close(), so it suits clean-up paths; a file that is to be kept goes
  // through close() instead.
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // The descriptor is released whatever close() answers.
  Status close() {
    // Cleared before the call so that the destructor does not close the number again. Call it on a
    // valid descriptor, or it reports an error.
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) return fail(os_error(errno));
    return {};
  }

 private:
  int fd_;
};

// One identity's items as the save copies them out of its shard.
struct QueueSnapshot {
  ByteArray<32> recipient{};
  // Owns its copies, because the records of a save view these payloads after the live queue has
  // moved on.
  std::vector<sessions::OfflineItem> items;
};

// Items a delivery has taken are saved too, in front: until they reach the connection they
// are the queue's, and a restart before then must not lose them.
std::vector<QueueSnapshot> snapshot_queues(const sessions::OfflineQueues& queues) {
  std::vector<QueueSnapshot> out;
  queues.for_each([&](const sessions::IdentityTag& tag, const sessions::OfflineQueue& queue) {
    // An identity with nothing waiting and nothing taken gets no entry in the file.
    if (queue.items.empty() && queue.taken.empty()) return;
    QueueSnapshot& snapshot = out.emplace_back();
    snapshot.recipient = tag.bytes;
    // With 2 taken and 3 waiting items, room is made once for 5, and the taken ones are stored
    // first.
    snapshot.items.reserve(queue.taken.size() + queue.items.size());
    for (const sessions::TakenItem& taken : queue.taken) snapshot.items.push_back(taken.item);
    snapshot.items.insert(snapshot.items.end(), queue.items.begin(), queue.items.end());
  });
  return out;
}

// Start-up stops: the file is not the relay's to read, delete or replace. The configured path
// is named too when it led elsewhere (a symbolic link).
Error foreign_queue_path_error(const std::string& configured, const fs::path& data_path, std::string_view found) {
  // A plain text comparison, so a relative path such as ./queue.bin is also reported as leading to
  // its resolved form. The text in found completes "is ...", so it has to be a noun phrase.
  const std::string where = configured == data_path.native()
                                ? fmt::format("offline_queue.persist_path {}", configured)
                                : fmt::format("offline_queue.persist_path {} leads to {}, which", configured,
                                              data_path.native());
  return Error(fmt::format("{} is {}, not a queue file the relay wrote; the relay leaves it as it is and does not "
                           "start: move it away or set persist_path to another file",
                           where, found));
}

}  // namespace

QueuePersistence::~QueuePersistence() { sodium_memzero(key.data(), key.size()); }

std::uint64_t queue_file_size_limit(const config::ServerConfig& config) {
  // With budgets of 4 MiB and 1 MiB the limit is 2 x 5 + 1 = 11 MiB. Each step saturates, so huge
  // configured budgets give a huge limit and not a small wrapped one.
  const std::uint64_t budgets =
      saturating_add(config.offline_queue_max_total_bytes, config.offline_queue.knock_budget_bytes);
  return saturating_add(saturating_double(budgets), kQueueFileSlackBytes);
}

RestoreCounts restore_persisted_queues(const PersistedQueuesV2& contents, OfflineTables& tables, std::uint64_t now,
                                       std::uint64_t ttl_secs) {
  RestoreCounts counts;
  const std::uint64_t knock_limit = knock_ttl_secs(ttl_secs);
  const std::size_t knocks_before = stored_knocks(tables.knocks);
  std::uint64_t knocks_handed = 0;
  std::uint64_t messages_kept = 0;
  for (const PersistedQueue& queue : contents.queues) {
    const sessions::IdentityTag tag{queue.recipient};
    std::vector<sessions::OfflineItem> messages;
    for (const PersistedRecord& record : queue.records) {
      // The clamp keeps the subtraction below from wrapping when the clock has gone back. With now
      // 1000 and a limit of 100, a record of 1200 counts as age 0, one of 900 has age 100 and
      // stays, and one of 899 is dropped.
      const std::uint64_t time = std::min(now, record.timestamp);
      if (now - time > (record.knock ? knock_limit : ttl_secs)) {
        ++counts.expired;
        continue;
      }
      // A copy is needed because the view points into a buffer that the caller wipes after the
      // restore.
      Bytes payload(record.payload.begin(), record.payload.end());
      if (record.knock) {
        // Knocks go in one by one, while messages are gathered and handed over per recipient, so
        // the salvage path sees a recipient's messages as one batch.
        tables.knocks.insert(tag, std::nullopt, std::move(payload), time, tables.queues, circuits::RESTORED_SOURCE);
        ++knocks_handed;
      } else {
        messages.push_back(sessions::OfflineItem{std::move(payload), time, 0, false});
      }
    }
    if (!messages.empty()) {
      // Counted before the move, which empties the vector.
      const std::uint64_t handed = messages.size();
      const std::uint64_t refused = requeue_salvaged_messages(tag, std::move(messages), tables);
      messages_kept += handed - refused;
      counts.over_caps += refused;
    }
  }
  // Knocks are counted by what the store holds afterwards: an insert may drop the new knock
  // or evict an earlier restored one, and neither is reported to the caller.
  const std::size_t knocks_after = stored_knocks(tables.knocks);
  // If 5 knocks were handed over and the store grew from 0 to 3, then 3 were kept and 2 count as
  // over the caps. Should the store have shrunk, the difference is taken as 0 instead of wrapping.
  const std::uint64_t knocks_kept = knocks_after > knocks_before ? knocks_after - knocks_before : 0;
  counts.over_caps += knocks_handed - std::min(knocks_handed, knocks_kept);
  counts.restored = messages_kept + knocks_kept;
  return counts;
}

bool adopt_file_tag_key(const Blake3Key& file_tag_key) {
  // True when this call fixed the key. Otherwise a key is already in force, and the file's tags
  // are of use just when it is the same one.
  if (sessions::set_tag_key(file_tag_key)) return true;
  const Blake3Key& current = sessions::init_tag_key();
  return sodium_memcmp(current.data(), file_tag_key.data(), current.size()) == 0;
}

Result<std::optional<Bytes>, QueuePathProblem> take_queue_file(const fs::path& path, std::uint64_t limit) {
  auto opened = open_own_queue_file(path);
  if (!opened) return fail(std::move(opened).error());
  // Returns before the unlink below, so an empty file stays on disk.
  if (!*opened || (*opened)->head.empty()) return std::optional<Bytes>();  // none, or an empty file
  OwnQueueFile file = std::move(**opened);
  // One byte past the limit lets the caller tell a file that is too large from one that just fits:
  // with a limit of 100, a longer file yields 101 bytes.
  const std::uint64_t most = saturating_add(limit, 1);
  // The bytes already read while the file was being recognised come first, and the loop appends
  // the rest behind them.
  Bytes data = std::move(file.head);
  if (file.status.st_size > 0) {
    // The reported size is just a hint for the reservation and is capped, so a huge file cannot
    // cause a huge allocation. The loop still reads to the real end.
    data.reserve(
        static_cast<std::size_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(file.status.st_size), most)));
  }
  std::optional<Error> read_error;
  while (data.size() < most) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kReadChunkBytes, most - data.size()));
    const std::size_t at = data.size();
    data.resize(at + want);
    const ssize_t n = ::read(file.fd.get(), data.data() + at, want);
    if (n < 0) {
      // Takes back the room added for this attempt, so that a retry after an interruption appends
      // at the right place and no filler bytes count as data.
      data.resize(at);
      if (errno == EINTR) continue;
      // Remembered rather than returned, because the deletion below has to happen after a failed
      // read too.
      read_error = os_error(errno);
      break;
    }
    data.resize(at + static_cast<std::size_t>(n));
    if (n == 0) break;
  }
  file.fd.reset();
  // Whatever was read, the file goes (a file is restored at most once), unless the path no
  // longer names it: what took its place is not the relay's.
  if (!path_names_file(path, file.status)) {
    wipe_bytes(data);
    return fail(QueuePathProblem{Error("a file that changed while it was read"), true});
  }
  // A file that is already gone counts as deleted. Any other failure discards the data that was
  // read, since the file could be restored a second time at the next start.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    wipe_bytes(data);
    return fail(QueuePathProblem{os_error(errno), false});
  }
  if (read_error) {
    wipe_bytes(data);
    return fail(QueuePathProblem{std::move(*read_error), false});
  }
  return std::optional<Bytes>(std::move(data));
}

Status restore_from_queue_file(const fs::path& data_path, const QueueKey& key, const state::ServerState& state) {
  const config::ServerConfig& config = *state.config;
  // The warning says why, so an operator can tell a key that changed from a damaged file
  // (the AEAD tag cannot tell those two apart, but every other fault can be named).
  auto failed = [&data_path](std::string_view reason) -> Status {
    std::error_code ec;
    // A file still at the path means it was not deleted, so the warning asks for removal by hand.
    // symlink_status looks at the path itself and not at a link's target.
    if (fs::exists(fs::symlink_status(data_path, ec))) {
      MORVI_LOG_WARN(kTarget, "Encrypted queue file {} could not be deleted after reading ({}); remove it by hand",
                     data_path.native(), reason);
    } else {
      MORVI_LOG_WARN(kTarget, "Encrypted queue file {} could not be read: {}; starting empty", data_path.native(),
                     reason);
    }
    // Success on purpose: the caller passes this on, and start-up continues with empty queues.
    return {};
  };

  const std::uint64_t limit = queue_file_size_limit(config);
  auto taken = take_queue_file(data_path, limit);
  if (!taken) {
    // The one outcome that ends start-up; the other problems go through failed() and become a
    // warning.
    if (taken.error().foreign) {
      return fail(foreign_queue_path_error(config.offline_queue.persist_path.value_or(""), data_path,
                                           taken.error().error.message()));
    }
    return failed(taken.error().error.message());
  }
  if (!*taken) return {};  // no file: nothing to restore
  Bytes file = std::move(**taken);
  if (file.size() > limit) {
    wipe_bytes(file);
    return failed(fmt::format("it holds more than {} bytes, more than any saved queue can be", limit));
  }
  auto plaintext = open_queue_file(file, key);
  if (!plaintext) {
    // Chooses just the wording of the warning; the queues stay empty in both cases.
    const bool sealed_by_another_key = plaintext.error().message() == kDoesNotDecrypt;
    wipe_bytes(file);
    return failed(sealed_by_another_key
                      ? "it does not decrypt with this queue key: the key is not the one the file was saved with, "
                        "or the file is damaged"
                      : "the file is damaged: not an MOQ2 file (too short, or another header)");
  }
  auto contents = decode_persisted_queues(*plaintext);
  if (!contents) {
    const std::string fault = contents.error().to_string();
    wipe_bytes(file);
    return failed(fmt::format("the file is damaged: it decrypts with this queue key but does not decode ({})", fault));
  }

  // Checked before any record is filed: recipients are stored as tags, and tags made under another
  // key would match no identity in this process. The file is already deleted by now, so its items
  // are gone.
  if (!adopt_file_tag_key(contents->tag_key)) {
    sodium_memzero(contents->tag_key.data(), contents->tag_key.size());
    wipe_bytes(file);
    MORVI_LOG_WARN(kTarget, "Encrypted queue file was written under another tag key; starting empty");
    return {};
  }
  sodium_memzero(contents->tag_key.data(), contents->tag_key.size());
  OfflineTables tables = offline_tables_for(state);
  const RestoreCounts counts =
      restore_persisted_queues(*contents, tables, core::unix_now(), config.offline_queue.ttl_secs);
  contents->queues.clear();  // views into the buffer wiped next
  wipe_bytes(file);
  MORVI_LOG_INFO(kTarget, "Restored {} queued items from the encrypted queue file", counts.restored);
  if (counts.expired + counts.over_caps > 0) {
    MORVI_LOG_INFO(kTarget, "Dropped {} queued items of the encrypted queue file ({} expired, {} over the offline caps)",
                   counts.expired + counts.over_caps, counts.expired, counts.over_caps);
  }
  return {};
}

Result<std::shared_ptr<QueuePersistence>> restore_offline_queue(QueueKeyFiles files, const state::ServerState& state) {
  auto persistence = std::make_shared<QueuePersistence>();
  persistence->data_path = std::move(files.data_path);
  persistence->key_path = std::move(files.key_path);
  // Copied before the source is zeroed. If the restore below fails, the handle is destroyed on
  // return and its destructor wipes this copy.
  persistence->key = files.key;
  sodium_memzero(files.key.data(), files.key.size());
  MORVI_TRY(restore_from_queue_file(persistence->data_path, persistence->key, state));
  return persistence;
}

Status write_queue_file_atomically(const fs::path& data_path, ByteView contents) {
  const fs::path temp = queue_temp_path(data_path);
  // Each error starts with the file or directory it is about.
  auto about = [](const fs::path& path, std::string_view what, Error cause) {
    return Error(fmt::format("{}: {}", path.native(), what), std::move(cause));
  };
  // A crash during an earlier save can leave this file, and O_EXCL below would then refuse to
  // create it. Its absence is the normal case.
  if (::unlink(temp.c_str()) != 0 && errno != ENOENT) {
    return fail(about(temp, "cannot remove this leftover temporary file", os_error(errno)));
  }

  // O_EXCL with O_NOFOLLOW makes sure the file is newly created and not one reached through a
  // link, so mode 0600 applies from its first byte.
  OwnedFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return fail(about(temp, "cannot create the temporary file", os_error(errno)));
  auto give_up = [&](Error error) -> Status {
    fd.reset();
    ::unlink(temp.c_str());  // best effort; the next save removes it otherwise
    return fail(std::move(error));
  };
  auto unwritten = [&](Status status) {
    return give_up(about(temp, "cannot write the temporary file", std::move(status).error()));
  };
  // Write, flush and close must all succeed before the rename. Renaming sooner could, after a
  // power loss, leave the real name on incomplete contents with the previous file gone.
  if (Status written = write_all(fd.get(), contents); !written) return unwritten(std::move(written));
  if (Status flushed = flush_to_disk(fd.get()); !flushed) return unwritten(std::move(flushed));
  if (Status closed = fd.close(); !closed) return unwritten(std::move(closed));

  // Only the relay's own file, or nothing, is replaced: looked at just before the rename.
  auto there = open_own_queue_file(data_path);
  if (!there) {
    QueuePathProblem problem = std::move(there).error();
    if (problem.foreign) {
      return give_up(Error(fmt::format("{}: it is {}, not a queue file the relay wrote, so the save leaves it as it is",
                                       data_path.native(), problem.error.message())));
    }
    return give_up(about(data_path, "cannot examine it", std::move(problem.error)));
  }
  if (::rename(temp.c_str(), data_path.c_str()) != 0) {
    return give_up(about(data_path, fmt::format("cannot rename {} over it", temp.native()), os_error(errno)));
  }

  // The rename is an entry in the directory, so it needs a flush of its own to survive a power
  // loss.
  if (!data_path.has_parent_path()) return {};
  const fs::path dir = data_path.parent_path();
  UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // From here errors are returned without give_up: the temporary name no longer exists, and the
  // new contents are already in place although the save reports a failure.
  if (!dir_fd.valid()) return fail(about(dir, "cannot open the directory to flush it", os_error(errno)));
  if (Status flushed = flush_to_disk(dir_fd.get()); !flushed) {
    return fail(about(dir, "cannot flush the directory", std::move(flushed).error()));
  }
  return {};
}

Status save_queue_file(const state::ServerState& state, QueuePersistence& persistence) {
  // Held to the end of the save, since two saves would use the same temporary name and remove each
  // other's file.
  std::lock_guard save_guard(persistence.save_lock);
  auto unwritten = [&](Error cause) {
    return Error(fmt::format("{}: not written", persistence.data_path.native()), std::move(cause));
  };
  PersistedQueuesV2 contents;
  contents.saved_at = core::unix_now();
  contents.tag_key = sessions::init_tag_key();

  // Must stay alive until sealing is done, because the records below only view its payloads. With
  // nothing queued, a file of 0 queues still replaces the old one, so delivered items do not
  // return after a restart.
  const std::vector<QueueSnapshot> snapshot = snapshot_queues(*state.offline);
  contents.queues.reserve(snapshot.size());
  for (const QueueSnapshot& queue : snapshot) {
    PersistedQueue& out = contents.queues.emplace_back();
    out.recipient = queue.recipient;
    out.records.reserve(queue.items.size());
    for (const sessions::OfflineItem& item : queue.items) {
      out.records.push_back(PersistedRecord{item.time, item.knock, item.payload});
    }
  }

  // Drawn anew for each save, because the key stays the same and an AEAD loses its protection when
  // a nonce repeats under one key. Without random bytes nothing is written.
  ByteArray<kQueueFileNonceBytes> nonce{};
  if (!try_fill_random(nonce)) {
    sodium_memzero(contents.tag_key.data(), contents.tag_key.size());
    return fail(unwritten(os_error(errno)));
  }
  auto sealed = seal_queue_file(contents, persistence.key, nonce);
  // Wiped before the result is looked at, so a failed sealing clears the tag key as well.
  sodium_memzero(contents.tag_key.data(), contents.tag_key.size());
  if (!sealed) return fail(unwritten(std::move(sealed).error()));
  return write_queue_file_atomically(persistence.data_path, *sealed);
}

}  // namespace morvi::signaling
