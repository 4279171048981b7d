#pragma once
// When the connection's socket last accepted bytes and when the writer last wrote a
// keepalive Ping, shared by the stream wrapper, the writer and the keepalive task.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>

namespace morvi::sessions {

struct PingClock {
  std::atomic<std::uint64_t> bytes_written{0};
  // 1 + whole milliseconds from `base` to the last completed Ping write; 0 = none.
  std::atomic<std::uint64_t> ping_written_ms{0};
  const std::chrono::steady_clock::time_point base = std::chrono::steady_clock::now();

  // Whole milliseconds from `base` to `t` (0 when earlier).
  std::chrono::milliseconds ms_since_base(std::chrono::steady_clock::time_point t) const {
    const auto since = t - base;
    return since.count() < 0 ? std::chrono::milliseconds(0)
                             : std::chrono::duration_cast<std::chrono::milliseconds>(since);
  }

  // Records a completed Ping write at `now`; the value never moves backwards.
  void record_ping_written(std::chrono::steady_clock::time_point now) {
    const auto ms = static_cast<std::uint64_t>(ms_since_base(now).count());
    std::uint64_t seen = ping_written_ms.load(std::memory_order_acquire);
    while (seen < ms + 1 && !ping_written_ms.compare_exchange_weak(seen, ms + 1, std::memory_order_acq_rel)) {
    }
  }

  // The instant of the last completed Ping write, if any.
  std::optional<std::chrono::steady_clock::time_point> last_ping_written() const {
    const std::uint64_t v = ping_written_ms.load(std::memory_order_acquire);
    if (v == 0) return std::nullopt;
    return base + std::chrono::milliseconds(v - 1);
  }
};

}  // namespace morvi::sessions
