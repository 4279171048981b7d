#pragma once
// The client threads and the pairs they drive. Each thread runs its own io_context; a pair's
// two members live on one thread, except when there are fewer pairs than threads, where the
// members are spread so that a single pair is not held to one core. The main thread asks the
// driver to connect pairs, start and stop the traffic, and let the pairs leave; the threads do
// all the I/O.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/bytes.hpp"
#include "options.hpp"
#include "pair_traffic.hpp"

struct ssl_ctx_st;

namespace relay_load {

struct SetupOutcome {
  std::size_t paired = 0;
  std::size_t failed = 0;
  double seconds = 0;
};

// Sums over the pairs of the current round.
struct Totals {
  std::uint64_t sent = 0;
  std::uint64_t delivered = 0;
  std::uint64_t acked = 0;
  std::uint64_t out_of_order = 0;
  std::uint64_t errors = 0;
  std::uint64_t dropped = 0;  // connections that ended before the pairs left
};

// What the threads measured inside the window.
struct WindowFigures {
  std::uint64_t delivered = 0;
  std::uint64_t payload_bytes = 0;
  LatencyHistogram latency;
};

class LoadDriver {
 public:
  LoadDriver(const Options& options, ssl_ctx_st* tls);
  ~LoadDriver();
  LoadDriver(const LoadDriver&) = delete;
  LoadDriver& operator=(const LoadDriver&) = delete;

  // Connects and pairs `count` new pairs, waiting at most `limit_seconds`; pairs still not
  // standing then are closed and count as failed.
  SetupOutcome connect_pairs(std::size_t count, double limit_seconds);

  // Every standing pair starts (or stops) sending.
  void start_sending();
  void stop_sending();

  Totals totals() const;
  // Waits until every sent packet was delivered (and, with `acks`, acknowledged), at most
  // `limit_seconds`.
  void wait_until_settled(double limit_seconds, bool acks) const;

  // Every pair leaves (Close frame, then the socket is closed); returns once their loops ended.
  void leave_all();

  RunControl& control() { return control_; }
  // Valid once the traffic has stopped (the threads no longer write them).
  WindowFigures window_figures();
  // CPU seconds used by each client thread so far.
  std::vector<double> thread_cpu_seconds() const;

  std::string tls_group() const;
  std::string tls_cipher() const;

 private:
  struct ClientThread;
  void run_on_every_thread_and_wait(const std::function<void(std::size_t)>& job);
  boost::asio::awaitable<void> setup_worker(std::size_t thread);
  boost::asio::awaitable<void> set_up(Pair& pair);

  const Options& options_;
  ssl_ctx_st* tls_;
  RunControl control_;
  morvi::Bytes plaintext_binding_;
  std::string run_id_;
  std::size_t next_index_ = 0;
  std::vector<std::unique_ptr<ClientThread>> threads_;
  std::vector<std::unique_ptr<Pair>> pairs_;
  std::atomic<std::size_t> paired_{0};
  std::atomic<std::size_t> failed_{0};
  mutable std::mutex mutex_;  // guards the two names below
  std::string tls_group_;
  std::string tls_cipher_;
};

}  // namespace relay_load
