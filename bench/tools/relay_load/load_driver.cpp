/*
 * Runs the client side of a relay load test: pairs of WebSocket connections spread over threads
 * that each run their own io_context. The calling thread connects pairs, switches sending on and
 * off, waits for packets to settle and reads the figures. It reaches connections by posting work
 * to those threads, and follows progress through atomic counters that it polls. Pairs stay in
 * pairs_ across connect_pairs rounds until leave_all has seen their loops end.
 */
#include "load_driver.hpp"

#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <cstdio>
#include <functional>

#include "morvi_handshake.hpp"

namespace relay_load {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kFailuresShown = 3;
constexpr auto kPoll = std::chrono::milliseconds(5);
constexpr auto kLeaveLimit = std::chrono::seconds(15);

// Converts to the clock's own ticks, so fractional limits such as 0.5 s keep their fraction.
Clock::time_point after(double seconds) {
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

}  // namespace

struct LoadDriver::ClientThread {
  asio::io_context io{1};
  // Keeps run() from returning while the thread has nothing to do, as between construction and the
  // first posted job. It is built from io, so it has to be declared after it.
  asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(io);
  ThreadStats stats;
  // The pairs this thread sets up in the current round; touched by this thread only.
  std::vector<Pair*> setup_queue;
  std::size_t setup_next = 0;
  std::thread thread;
};

LoadDriver::LoadDriver(const Options& options, ssl_ctx_st* tls)
    : options_(options),
      tls_(tls),
      control_(options),
      plaintext_binding_(plaintext_binding_for(options.origin)),
      run_id_(std::to_string(::getpid()) + "-" + std::to_string(now_ns() % 1000000)) {
  for (std::size_t t = 0; t < options_.threads; ++t) {
    auto th = std::make_unique<ClientThread>();
    // The thread gets a pointer into the heap object, which stays put when the unique_ptr is moved
    // into threads_.
    th->thread = std::thread([io = &th->io] { io->run(); });
    threads_.push_back(std::move(th));
  }
}

LoadDriver::~LoadDriver() {
  // Connections are asked to leave while the threads still run, since leave_all needs them to
  // carry out its jobs. stop() then ends run() even if some loops are still waiting, so join() is
  // not held up by them.
  if (!pairs_.empty()) leave_all();
  for (auto& th : threads_) {
    th->guard.reset();
    th->io.stop();
    th->thread.join();
  }
}

// The posted handlers refer to job and done on this stack frame, so it must not return before all
// have run. Calling it from a client thread would hang: that thread would sleep here and never
// reach its own job.
void LoadDriver::run_on_every_thread_and_wait(const std::function<void(std::size_t)>& job) {
  std::atomic<std::size_t> done{0};
  for (std::size_t t = 0; t < threads_.size(); ++t) {
    asio::post(threads_[t]->io, [&, t] {
      job(t);
      done.fetch_add(1);
    });
  }
  while (done.load() < threads_.size()) std::this_thread::sleep_for(std::chrono::microseconds(200));
}

SetupOutcome LoadDriver::connect_pairs(std::size_t count, double limit_seconds) {
  const auto start = Clock::now();
  paired_ = 0;
  failed_ = 0;
  const std::size_t n_threads = threads_.size();
  std::vector<std::vector<Pair*>> per_thread(n_threads);
  for (std::size_t i = 0; i < count; ++i) {
    auto pair = std::make_unique<Pair>();
    pair->index = next_index_++;
    // Fewer pairs than threads: spread the members so that no pair is held to one core.
    const std::size_t ta = count < n_threads ? (2 * i) % n_threads : i % n_threads;
    // With 2 pairs on 8 threads, pair 0 gets threads 0 and 1 and pair 1 gets 2 and 3. With at
    // least as many pairs as threads, both members share thread i % n_threads.
    const std::size_t tb = count < n_threads ? (2 * i + 1) % n_threads : ta;
    for (auto [member, t] : {std::pair{&pair->a, ta}, std::pair{&pair->b, tb}}) {
      member->ws = std::make_unique<WsConnection>(threads_[t]->io, tls_);
      member->thread = t;
      member->stats = &threads_[t]->stats;
    }
    // Both members are set up from member a's thread; their loops then run on their own.
    per_thread[ta].push_back(pair.get());
    pairs_.push_back(std::move(pair));
  }
  for (std::size_t t = 0; t < n_threads; ++t) {
    asio::post(threads_[t]->io, [this, t, queue = std::move(per_thread[t])]() mutable {
      ClientThread& th = *threads_[t];
      th.setup_queue = std::move(queue);
      th.setup_next = 0;
      // Each worker sets up one pair at a time, so this bounds the handshakes in flight per
      // thread. A queue of 5 with a concurrency of 16 starts 5 workers.
      const std::size_t workers = std::min(options_.setup_concurrency, th.setup_queue.size());
      for (std::size_t w = 0; w < workers; ++w) asio::co_spawn(th.io, setup_worker(t), asio::detached);
    });
  }
  const auto deadline = after(limit_seconds);
  while (paired_.load() + failed_.load() < count && Clock::now() < deadline) std::this_thread::sleep_for(kPoll);
  if (paired_.load() + failed_.load() < count) {
    std::fprintf(stderr, "relay-load: %zu pairs not standing after %.0f s; closing them\n",
                 count - paired_.load() - failed_.load(), limit_seconds);
    // The closing runs on the threads that own the queues, because setup_queue is not locked.
    // Pairs that are already standing are left alone.
    run_on_every_thread_and_wait([this](std::size_t t) {
      for (Pair* p : threads_[t]->setup_queue) {
        if (!p->standing.load()) {
          p->a.ws->close();
          p->b.ws->close();
        }
      }
    });
    const auto last = after(5);
    while (paired_.load() + failed_.load() < count && Clock::now() < last) std::this_thread::sleep_for(kPoll);
  }
  SetupOutcome outcome;
  outcome.paired = paired_.load();
  // Counts whatever is not standing, including pairs that never reported: of 100 pairs with 97
  // paired and 1 caught error, 3 are failed.
  outcome.failed = count - outcome.paired;
  outcome.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return outcome;
}

asio::awaitable<void> LoadDriver::setup_worker(std::size_t t) {
  ClientThread& th = *threads_[t];
  while (th.setup_next < th.setup_queue.size()) {
    // Workers of one thread share setup_next without a lock: they run on the same io_context
    // thread, and nothing suspends between the bounds check and the increment, so no pair is taken
    // twice.
    Pair* pair = th.setup_queue[th.setup_next++];
    co_await set_up(*pair);
  }
}

asio::awaitable<void> LoadDriver::set_up(Pair& pair) {
  const Options& o = options_;
  WsConnection& a = *pair.a.ws;
  WsConnection& b = *pair.b.ws;
  try {
    if (o.protocol == Protocol::Morvi) {
      co_await a.open(o.host, o.port, o.path);
      co_await b.open(o.host, o.port, o.path);
      const PairedLegs legs = co_await pair_up_morvi(a, b, plaintext_binding_);
      pair.a.leg = legs.a;
      pair.b.leg = legs.b;
    } else {
      // Both members open the same path, and the run id and pair index keep it distinct from the
      // paths of this run's other pairs. Messages before "paired" are read and dropped.
      const std::string path = o.pair_prefix + run_id_ + "-" + std::to_string(pair.index);
      co_await a.open(o.host, o.port, path);
      co_await b.open(o.host, o.port, path);
      for (WsConnection* c : {&a, &b}) {
        for (;;) {
          const WsMessage m = co_await c->receive();
          if (morvi::as_text(m.bytes()) == "paired") break;
        }
      }
    }
    if (o.tls) {
      // Set-ups on several threads may get here together. The first non-empty values are kept.
      std::lock_guard lock(mutex_);
      if (tls_group_.empty()) tls_group_ = a.tls_group();
      if (tls_cipher_.empty()) tls_cipher_ = a.tls_cipher();
    }
    pair.standing.store(true);
    start_pair_loops(pair, control_);
    // Counted last, so once connect_pairs sees the full number, the loops of the counted pairs
    // have been started.
    paired_.fetch_add(1);
  } catch (const std::exception& e) {
    // fetch_add returns the count before this failure, so the first three are printed and later
    // ones are only counted.
    if (failed_.fetch_add(1) < kFailuresShown) std::fprintf(stderr, "relay-load: pair %zu: %s\n", pair.index, e.what());
    a.close();
    b.close();
  }
}

void LoadDriver::start_sending() {
  // Stored before the flag, so a thread that sees sending as true also sees this origin.
  control_.rate_origin_ns.store(now_ns());
  control_.sending.store(true);
  // Parked writers would look again within their park time anyway; waking them starts every
  // pair at once.
  for (std::size_t t = 0; t < threads_.size(); ++t) {
    asio::post(threads_[t]->io, [this, t] {
      for (auto& p : pairs_) {
        for (Member* m : {&p->a, &p->b}) {
          if (m->thread == t && p->standing.load()) m->ws->wake_timer().cancel();
        }
      }
    });
  }
}

void LoadDriver::stop_sending() { control_.sending.store(false); }

Totals LoadDriver::totals() const {
  Totals t;
  for (const auto& p : pairs_) {
    for (const Direction* d : {&p->a_to_b, &p->b_to_a}) {
      // Each counter is read on its own while traffic may be flowing, so the sums are not one
      // consistent snapshot.
      t.sent += d->sent.load();
      t.delivered += d->delivered.load();
      t.acked += d->acked.load();
      t.out_of_order += d->out_of_order.load();
    }
    t.errors += p->errors.load();
    t.dropped += p->dropped.load();
  }
  return t;
}

// Returns silently at the limit too; callers learn what is missing by comparing totals()
// afterwards. Lost packets therefore cost the full wait.
void LoadDriver::wait_until_settled(double limit_seconds, bool acks) const {
  const auto deadline = after(limit_seconds);
  for (;;) {
    const Totals t = totals();
    if (t.delivered >= t.sent && (!acks || t.acked >= t.sent)) return;
    if (Clock::now() >= deadline) return;
    std::this_thread::sleep_for(kPoll);
  }
}

void LoadDriver::leave_all() {
  run_on_every_thread_and_wait([this](std::size_t t) {
    for (auto& p : pairs_) {
      for (Member* m : {&p->a, &p->b}) {
        // A pair's members may live on different threads, so each thread picks out its own.
        if (m->thread == t) m->ws->leave();
      }
    }
  });
  const auto deadline = Clock::now() + kLeaveLimit;
  for (;;) {
    bool running = false;
    for (const auto& p : pairs_) running = running || p->running.load() > 0;
    if (!running) break;
    if (Clock::now() >= deadline) {
      std::fprintf(stderr, "relay-load: some connections did not end; leaving them open\n");
      return;  // the pairs must outlive their loops
    }
    std::this_thread::sleep_for(kPoll);
  }
  // Every handler queued before this point (wake-ups of these pairs) has run once this returns.
  run_on_every_thread_and_wait([](std::size_t) {});
  pairs_.clear();
}

WindowFigures LoadDriver::window_figures() {
  // The window has ended: the threads record nothing more. The round trip through every
  // thread makes what they recorded visible here.
  run_on_every_thread_and_wait([](std::size_t) {});
  WindowFigures f;
  for (const auto& th : threads_) {
    f.delivered += th->stats.window_delivered.load();
    f.payload_bytes += th->stats.window_bytes.load();
    f.latency.merge(th->stats.latency);
  }
  return f;
}

std::vector<double> LoadDriver::thread_cpu_seconds() const {
  std::vector<double> out;
  for (const auto& th : threads_) {
    clockid_t clock{};
    timespec ts{};
    if (pthread_getcpuclockid(th->thread.native_handle(), &clock) != 0 || clock_gettime(clock, &ts) != 0) {
      // A zero keeps the result lined up with the thread indexes. The other entries are CPU time
      // since the thread started, so usage over an interval is the difference of two calls.
      out.push_back(0);
      continue;
    }
    out.push_back(static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9);
  }
  return out;
}

std::string LoadDriver::tls_group() const {
  std::lock_guard lock(mutex_);
  return tls_group_;
}

std::string LoadDriver::tls_cipher() const {
  std::lock_guard lock(mutex_);
  return tls_cipher_;
}

}  // namespace relay_load
