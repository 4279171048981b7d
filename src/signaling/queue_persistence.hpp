#pragma once
// The encrypted offline-queue file across restarts ([server.offline_queue] persist = true).
//
// Start-up: after the key and path checks (queue_key_checks.hpp; their failures end start-up),
// restore_offline_queue reads the queue file once, deletes it, decrypts it and files what is
// still young enough into the offline queues and the knock store. Problems with the queue
// file itself never stop the server: it starts empty after a WARN line. Something at the path
// that the relay did not write (own_queue_file.hpp) stops start-up and is left as it is.
//
// Running: save_queue_file (blocking; periodic task and shutdown) snapshots the offline
// queues and replaces the file atomically: a temporary sibling created new with mode 0600,
// flushed to stable storage, renamed over the file (only the relay's own, or nothing), the
// directory flushed. save_lock keeps two saves from overlapping.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "base/result.hpp"
#include "config/server_config.hpp"
#include "signaling/offline_store.hpp"
#include "signaling/own_queue_file.hpp"
#include "signaling/queue_file_cipher.hpp"
#include "signaling/queue_file_layout.hpp"
#include "signaling/queue_key_checks.hpp"
#include "state/server_state.hpp"

namespace morvi::signaling {

struct QueuePersistence {
  std::filesystem::path data_path;  // canonical
  std::filesystem::path key_path;   // canonical
  QueueKey key{};
  std::mutex save_lock;

  QueuePersistence() = default;
  QueuePersistence(const QueuePersistence&) = delete;
  QueuePersistence& operator=(const QueuePersistence&) = delete;
  ~QueuePersistence();
};

inline constexpr std::uint64_t kQueueFileSlackBytes = 1'048'576;
inline constexpr std::string_view kQueueFileTooLarge = "queue file is larger than any saved queue can be";

// The most a saved file can hold: 2 x (offline_queue_max_total_bytes + knock_budget_bytes)
// + 1 MiB, saturating.
std::uint64_t queue_file_size_limit(const config::ServerConfig& config);

// What one restore did with the file's records.
struct RestoreCounts {
  std::uint64_t restored = 0;   // items now in the queues or the knock store
  std::uint64_t expired = 0;    // older than their limit
  std::uint64_t over_caps = 0;  // refused or evicted by the offline caps and knock bounds
};

// Files the decoded records into `tables`: each record's time is min(now, timestamp);
// knocks older than min(ttl_secs, 259200) s and messages older than ttl_secs are dropped;
// messages go through the salvage path's caps, knocks into the knock store under
// RESTORED_SOURCE. Runs before any connection exists, so no identity lock is taken.
RestoreCounts restore_persisted_queues(const PersistedQueuesV2& contents, OfflineTables& tables, std::uint64_t now,
                                       std::uint64_t ttl_secs);

// Fixes the identity-tag key to the file's when nothing fixed it yet; true when the file's
// tags are valid in this process (fixed now, or already equal).
bool adopt_file_tag_key(const Blake3Key& file_tag_key);

// Reads the relay's own queue file at `path` (at most limit + 1 bytes), then deletes it. None
// when there is no file or an empty one. Anything that is not the relay's own file
// (own_queue_file.hpp) is left as it is and reported as `foreign`; a failed deletion is the
// error even when the read succeeded.
Result<std::optional<Bytes>, QueuePathProblem> take_queue_file(const std::filesystem::path& path,
                                                               std::uint64_t limit);

// The restore proper, after the key checks: logs its outcome. Fails only when the path holds
// something the relay did not write, which stops start-up; problems of the queue file itself
// leave the server empty after a WARN.
Status restore_from_queue_file(const std::filesystem::path& data_path, const QueueKey& key,
                               const state::ServerState& state);

// The restore into `state` from the files that passed check_queue_key_files; the
// persistence handle for the saves (the key moves into it, the copy in `files` is zeroed).
Result<std::shared_ptr<QueuePersistence>> restore_offline_queue(QueueKeyFiles files, const state::ServerState& state);

// Writes `contents` to `data_path` through its temporary sibling (removing a leftover one
// first) and renames it into place, but only over the relay's own file or over nothing,
// looked at just before the rename; the previous file stays intact on any failure before
// the rename. Each error begins with the file or directory it is about, the operating
// system's words after it.
Status write_queue_file_atomically(const std::filesystem::path& data_path, ByteView contents);

// One save of the offline queues of `state` (blocking). Every error names the file.
Status save_queue_file(const state::ServerState& state, QueuePersistence& persistence);

}  // namespace morvi::signaling
