#pragma once
// The relay-wide byte budgets and their registries of live connections. The outbound budget
// counts the bytes queued for all clients; the buffer budget the bytes connections hold in
// their WebSocket read and write buffers. When either runs short, one shedding pass cancels
// the largest queue of the heaviest traffic source (shed_choice.hpp), at most once per 10 ms.
//
// Locks: a registry's mutex is held for a push or one shedding pass, which reads each
// connection's byte count with one atomic load.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "base/async_semaphore.hpp"
#include "base/cancellation_token.hpp"
#include "sessions/frame_chunks.hpp"
#include "sessions/source_key.hpp"

namespace morvi::sessions {

using SteadyClock = std::chrono::steady_clock;

// Something whose bytes count in a registry: a connection's per-connection budget or its
// BufferTracker. The registry holds it weakly: once its owner drops it the entry is dead.
class QueuedBytesSource {
 public:
  virtual ~QueuedBytesSource() = default;
  virtual std::uint64_t queued_bytes() const = 0;
};

class OutboundRegistry {
 public:
  using Now = std::function<SteadyClock::time_point()>;
  // The shortest time between two shedding passes.
  static constexpr std::chrono::milliseconds kShedInterval{10};
  static constexpr std::size_t kInitialCompaction = 64;

  explicit OutboundRegistry(Now now = [] { return SteadyClock::now(); });

  // Adds one live connection (compacting dead entries once their count calls for it).
  void push(std::weak_ptr<const QueuedBytesSource> handle, CancellationToken token, SourceKey source);

  // One shedding pass: cancels at most one connection and counts `reason` once when it
  // does. Returns immediately when another pass ran less than 10 ms ago.
  void shed(std::uint64_t needed, std::string_view reason);

  // Live entries after removing dead ones (for tests).
  std::size_t live_entries();

 private:
  struct Entry {
    std::weak_ptr<const QueuedBytesSource> handle;
    CancellationToken token;
    SourceKey source;
  };
  void compact_locked();

  Now now_;
  std::mutex mutex_;  // guards entries_ and compaction_threshold_
  std::vector<Entry> entries_;
  std::size_t compaction_threshold_ = kInitialCompaction;
  std::atomic<std::uint64_t> next_shed_ms_{0};
  const SteadyClock::time_point base_;
};

// ServerState::outbound_budget: `outbound_budget_bytes` permits shared by every queue, and the
// pool of chunks the queues keep their frames in.
struct OutboundBudget {
  explicit OutboundBudget(std::uint64_t bytes, OutboundRegistry::Now now = [] { return SteadyClock::now(); })
      : permits(static_cast<std::size_t>(bytes)), registry(std::move(now)) {}
  AsyncSemaphore permits;
  OutboundRegistry registry;
  FrameChunkPool chunks;
};

// ServerState::buffer_budget: bytes charged by all live BufferTrackers, and its limit.
struct BufferBudget {
  explicit BufferBudget(std::uint64_t limit_bytes, OutboundRegistry::Now now = [] { return SteadyClock::now(); })
      : limit(limit_bytes), registry(std::move(now)) {}
  std::atomic<std::uint64_t> used{0};
  const std::uint64_t limit;
  OutboundRegistry registry;
};

// One connection's bytes in WebSocket buffers: charge = max(read_pending, read_peak) +
// write_peak (saturating). The BufferBudget's `used` is the sum of the live trackers'
// charges; dropping a tracker takes its charge back out. The counts change only on the
// connection's own event loop (its reads and its writer); the charge is published with one
// atomic store for the shedding passes of other threads.
class BufferTracker final : public QueuedBytesSource {
 public:
  struct Counts {
    std::uint64_t read_pending = 0;  // read from the socket, not yet a whole message
    std::uint64_t read_peak = 0;     // largest incoming Text/Binary message so far
    std::uint64_t write_peak = 0;    // largest outgoing message the writer took so far
  };

  explicit BufferTracker(std::shared_ptr<BufferBudget> budget) : budget_(std::move(budget)) {}
  ~BufferTracker() override;
  BufferTracker(const BufferTracker&) = delete;
  BufferTracker& operator=(const BufferTracker&) = delete;

  // The socket gave n bytes.
  void add_read(std::uint64_t n);
  // The WebSocket handshake is complete: the head bytes are no longer held.
  void reset_read();
  // A whole Text or Binary message of n bytes arrived.
  void message_read(std::uint64_t n);
  // The writer took a message weighing n bytes.
  void message_written(std::uint64_t n);

  std::uint64_t queued_bytes() const override;  // the charge
  Counts counts() const;

 private:
  // Moves the change of charge (after the counts changed) into the budget and sheds with
  // "buffer_shed" when the budget went over its limit.
  void settle();

  std::shared_ptr<BufferBudget> budget_;
  Counts counts_;
  std::atomic<std::uint64_t> charge_{0};
};

// Creates a connection's tracker and registers it in the buffer budget's registry.
std::shared_ptr<BufferTracker> register_outbound_handle(const std::shared_ptr<BufferBudget>& budget,
                                                        CancellationToken token, SourceKey source);

}  // namespace morvi::sessions
