#include "pair_traffic.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "packet_builder.hpp"
#include "wire_format.hpp"

namespace relay_load {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint32_t kCircuitClosedVariant = 6;
constexpr std::uint32_t kErrorVariant = 9;
constexpr std::uint32_t kMessageAckVariant = 10;
constexpr std::uint32_t kKeepalivePing = 0;
constexpr std::uint32_t kKeepalivePong = 1;
// A parked writer is woken when there is something to send; these only bound a wake-up that
// went astray, and are long because thousands of parked writers would otherwise spin the client.
constexpr std::chrono::milliseconds kIdlePark{1000};
constexpr std::chrono::milliseconds kWindowPark{500};
// A reader that always finds more to read gives the other connections of its thread a turn
// after this many reads.
constexpr int kReadsPerTurn = 4;
constexpr int kErrorsShown = 3;

std::atomic<int> errors_shown{0};

// Single-writer counters: a plain add, published atomically for the main thread.
void bump(std::atomic<std::uint64_t>& counter, std::uint64_t by) {
  counter.store(counter.load(std::memory_order_relaxed) + by, std::memory_order_relaxed);
}

std::uint64_t unix_seconds() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// One member's view of its pair.
struct Roles {
  Member& self;
  Member& other;
  Direction* outgoing;  // none when this member does not send (--one-way, member b)
  Direction& incoming;
};

Roles roles_of(Pair& pair, bool is_a, bool one_way) {
  if (is_a) return Roles{pair.a, pair.b, &pair.a_to_b, pair.b_to_a};
  return Roles{pair.b, pair.a, one_way ? nullptr : &pair.b_to_a, pair.a_to_b};
}

// Packets a sender no longer counts in flight: delivered to the other member and, where the
// relay acknowledges, acknowledged. Counting the acks too keeps the relay's queue towards each
// member within two windows (its peer's packets and its own acks); the relay disconnects a
// member whose queue reaches 256 messages.
std::uint64_t finished(const Direction& d, bool acks) {
  const std::uint64_t delivered = d.delivered.load();
  return acks ? std::min(delivered, d.acked.load()) : delivered;
}

void wake_writer(Member& sender, std::size_t from_thread) {
  if (sender.thread == from_thread) {
    sender.ws->wake_timer().cancel();
  } else {  // the timer belongs to the sender's thread
    asio::post(sender.ws->executor(), [ws = sender.ws.get()] { ws->wake_timer().cancel(); });
  }
}

void show_error(std::size_t pair, const WsMessage& m) {
  if (errors_shown.fetch_add(1) >= kErrorsShown) return;
  std::string text = "CircuitClosed";
  if (get_u32(m.data + 1) == kErrorVariant && m.size >= 17) {
    const std::uint64_t n = get_u64(m.data + 9);
    text = "Error " + std::to_string(get_u32(m.data + 5)) + ": " +
           std::string(reinterpret_cast<const char*>(m.data + 17), std::min<std::uint64_t>(n, m.size - 17));
  }
  std::fprintf(stderr, "relay-load: pair %zu got %s\n", pair, text.c_str());
}

asio::awaitable<void> reader_loop(Pair& pair, bool is_a, RunControl& control) {
  const Roles r = roles_of(pair, is_a, control.options.one_way);
  WsConnection& ws = *r.self.ws;
  ThreadStats& stats = *r.self.stats;
  const bool morvi = control.options.protocol == Protocol::Morvi;
  const std::size_t payload_at = morvi ? kMorviPayloadOffset : 0;
  const std::size_t smallest = payload_at + kStampEnd;
  const std::uint64_t payload_size = control.options.size;
  int reads = 0;
  for (;;) {
    const bool more = co_await ws.fill();
    if (!more) break;
    const std::uint64_t now = now_ns();
    const bool measured = now >= control.window_start_ns.load(std::memory_order_relaxed) &&
                          now < control.window_end_ns.load(std::memory_order_relaxed);
    std::uint64_t delivered = 0, acked = 0;
    bool wake_own_writer = false;
    while (auto m = ws.next_message()) {
      if (m->opcode == kOpBinary) {
        const std::uint8_t* d = m->data;
        if (m->size >= smallest && (!morvi || d[0] == kRelayFrame)) {
          const std::uint8_t* p = d + payload_at;
          const std::uint64_t sequence = get_u64(p + kSequenceAt);
          if (sequence != r.incoming.next_sequence) bump(r.incoming.out_of_order, 1);
          r.incoming.next_sequence = sequence + 1;
          ++delivered;
          if (measured) {
            const std::uint64_t sent = get_u64(p + kSentAtAt);
            stats.latency.record(now > sent ? now - sent : 0);
            bump(stats.window_delivered, 1);
            bump(stats.window_bytes, payload_size);
          }
        } else if (morvi && m->size >= 5 && d[0] == kControlFrame) {
          const std::uint32_t variant = get_u32(d + 1);
          if (variant == kMessageAckVariant) {
            ++acked;
          } else if (variant == kErrorVariant || variant == kCircuitClosedVariant) {
            pair.errors.fetch_add(1);
            show_error(pair.index, *m);
          }
        } else if (morvi && m->size >= 13 && d[0] == kKeepaliveFrame && get_u32(d + 1) == kKeepalivePing) {
          // The relay closes a connection that leaves its keepalive pings unanswered.
          std::uint8_t pong[21] = {kKeepaliveFrame, kKeepalivePong, 0, 0, 0};
          std::memcpy(pong + 5, d + 5, 8);
          put_u64(pong + 13, unix_seconds());
          ws.queue_control(kOpBinary, morvi::ByteView(pong, sizeof pong));
          wake_own_writer = true;
        }
      } else if (m->opcode == kOpPing) {
        ws.queue_control(kOpPong, m->bytes());
        wake_own_writer = true;
      } else if (m->opcode == kOpClose) {
        ws.close();
        break;
      }
    }
    if (delivered > 0) {
      r.incoming.delivered.store(r.incoming.delivered.load(std::memory_order_relaxed) + delivered);
      if (r.incoming.sender_waiting.exchange(false)) wake_writer(r.other, r.self.thread);
    }
    if (acked > 0 && r.outgoing != nullptr) {
      r.outgoing->acked.store(r.outgoing->acked.load(std::memory_order_relaxed) + acked);
      if (r.outgoing->sender_waiting.exchange(false)) wake_own_writer = true;
    }
    if (wake_own_writer) ws.wake_timer().cancel();
    if (++reads == kReadsPerTurn) {
      reads = 0;
      co_await asio::post(ws.executor(), asio::use_awaitable);
    }
  }
  if (!ws.left()) pair.dropped.fetch_add(1);  // closed by the relay, or failed
  ws.close();                                  // the writer sees it and ends too
  pair.running.fetch_sub(1);
}

asio::awaitable<void> writer_loop(Pair& pair, bool is_a, RunControl& control) {
  const Roles r = roles_of(pair, is_a, control.options.one_way);
  WsConnection& ws = *r.self.ws;
  const Options& o = control.options;
  std::optional<PacketBuilder> builder;
  if (r.outgoing != nullptr) {
    builder.emplace(o.size, ws.mask(), r.self.leg, static_cast<std::uint32_t>(pair.index), is_a ? 0 : 1);
  }
  const double ns_per_packet = o.rate > 0 ? 1e9 / o.rate : 0;
  const bool acks = o.protocol == Protocol::Morvi;
  ws.out().reserve((o.window + 4) * (builder ? builder->frame_size() : 64));
  while (!ws.closed()) {
    ws.take_control();
    Clock::duration park = kIdlePark;
    bool window_full = false;
    if (r.outgoing != nullptr && control.sending.load(std::memory_order_relaxed)) {
      Direction& d = *r.outgoing;
      const std::uint64_t sent = d.sent.load(std::memory_order_relaxed);
      const std::uint64_t in_flight = sent - finished(d, acks);
      std::uint64_t room = in_flight < o.window ? o.window - in_flight : 0;
      window_full = room == 0;
      const std::uint64_t stamp = now_ns();
      if (ns_per_packet > 0 && room > 0) {
        const std::uint64_t origin = control.rate_origin_ns.load(std::memory_order_relaxed);
        const auto due = static_cast<std::uint64_t>(static_cast<double>(stamp - origin) / ns_per_packet) + 1;
        room = std::min(room, due > sent ? due - sent : 0);
        if (room == 0) {
          const auto next = origin + static_cast<std::uint64_t>(static_cast<double>(sent) * ns_per_packet);
          park = std::chrono::nanoseconds(next > stamp ? next - stamp : 0);
        }
      }
      for (std::uint64_t k = 0; k < room; ++k) builder->append(ws.out(), sent + k, stamp);
      d.sent.store(sent + room, std::memory_order_relaxed);
    }
    if (ws.out().empty()) {
      if (window_full) {
        // Announce the wait, then look once more: a delivery in between would not wake us.
        Direction& d = *r.outgoing;
        d.sender_waiting.store(true);
        if (d.sent.load(std::memory_order_relaxed) - finished(d, acks) < o.window) {
          d.sender_waiting.store(false);
          continue;
        }
        park = kWindowPark;
      }
      ws.wake_timer().expires_after(park);
      co_await ws.wake_timer().async_wait(asio::as_tuple(asio::use_awaitable));
      if (window_full) r.outgoing->sender_waiting.store(false);
      continue;
    }
    const bool written = co_await ws.flush();
    if (!written) break;
  }
  ws.close();
  pair.running.fetch_sub(1);
}

}  // namespace

std::uint64_t now_ns() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

void start_pair_loops(Pair& pair, RunControl& control) {
  pair.running.fetch_add(4);
  for (const bool is_a : {true, false}) {
    Member& m = is_a ? pair.a : pair.b;
    asio::co_spawn(m.ws->executor(), reader_loop(pair, is_a, control), asio::detached);
    asio::co_spawn(m.ws->executor(), writer_loop(pair, is_a, control), asio::detached);
  }
}

}  // namespace relay_load
