#include "sessions/connection_writer.hpp"

#include <algorithm>
#include <array>

#include "base/log.hpp"

namespace morvi::sessions {

namespace {

constexpr std::chrono::milliseconds kMinSlice{10};

}  // namespace

bool StallCheck::stalled(std::uint64_t bytes_written, MonotonicInstant now) {
  if (bytes_written != last_count_) {
    last_count_ = bytes_written;
    last_progress_ = now;
    return false;
  }
  return now - last_progress_ >= budget_;
}

std::chrono::nanoseconds writer_slice(std::chrono::nanoseconds budget) {
  return std::max<std::chrono::nanoseconds>(budget / 4, kMinSlice);
}

ConnectionWriter::State ConnectionWriter::flush(std::size_t max_bytes) {
  if (ended_) return State::Ended;
  std::size_t sent = 0;
  for (;;) {
    const std::span<const ByteView> parts = outbox_.gather(max_bytes);
    // The writer's buffer charge: each frame counts once, when it is first taken.
    outbox_.for_each_newly_gathered([this](std::uint64_t cost) { tracker_.message_written(cost); });
    if (parts.empty()) return State::Idle;
    const net::IoResult r = transport_.write(parts);
    if (r.status == net::IoStatus::WouldBlock) {
      blocked_ = true;
      return State::Blocked;
    }
    if (r.status != net::IoStatus::Done) {
      MORVI_LOG_DEBUG(log_target::kSignaling, "WebSocket send error: {}", r.error.message());
      failed_ = true;
      ended_ = true;
      return State::Ended;
    }
    blocked_ = false;
    clock_.bytes_written.fetch_add(r.bytes, std::memory_order_release);
    const Outbox::Written written = outbox_.consume(r.bytes);
    if (written.chunk_kept) release_acknowledged();
    if (written.keepalive_ping) clock_.record_ping_written(std::chrono::steady_clock::now());
    if (written.close) {
      close_written_ = true;
      ended_ = true;
      return State::Ended;
    }
    sent += r.bytes;
    if (sent >= max_bytes) return State::More;
  }
}

void ConnectionWriter::end() {
  if (ended_) return;  // a Close went out, or the socket failed
  ended_ = true;
  if (blocked_ || outbox_.mid_frame()) return;
  // A Close without status code, best effort: a frame half written or a record waiting in
  // the TLS layer would garble it, so it is only tried on a clean boundary.
  static constexpr std::array<std::uint8_t, 2> kClose = {0x88, 0x00};
  const ByteView parts[] = {ByteView(kClose)};
  const net::IoResult r = transport_.write(parts);
  if (r.status == net::IoStatus::Done) clock_.bytes_written.fetch_add(r.bytes, std::memory_order_release);
}

void ConnectionWriter::keep_sent() {
  if (transport_.acknowledged()) outbox_.keep_sent(transport_.written());
}

void ConnectionWriter::release_acknowledged() {
  if (const std::optional<std::uint64_t> acknowledged = transport_.acknowledged()) outbox_.release_sent(*acknowledged);
}

bool ConnectionWriter::release_idle_memory() { return outbox_.release_idle_memory(transport_.acknowledged()); }

ConnectionWriter::OnTheWay ConnectionWriter::take_on_the_way() {
  OnTheWay out;
  // Unknown, everything kept is taken: the end of the socket's linger tells what arrived.
  std::vector<SentFrame> sent = outbox_.take_sent(transport_.acknowledged().value_or(0));
  out.frames.reserve(sent.size());
  out.wire_ends.reserve(sent.size());
  for (SentFrame& frame : sent) {
    OutboundItem& item = out.frames.emplace_back();
    item.message = std::move(frame.message);
    item.origin_time = frame.origin_time;
    item.offline_hold = std::move(frame.offline_hold);
    out.wire_ends.push_back(transport_.wire_end_of(frame.end));
  }
  return out;
}

}  // namespace morvi::sessions
