#pragma once
// The runtime's event loops: one io_context per worker thread (one worker per CPU the process
// can keep busy, net/usable_cpus.hpp), each run by its own thread alone. A connection is handed to one loop when it
// is accepted and lives there until it closes, so nothing it owns needs a strand or a lock;
// other loops reach it only through its outbox (net/event_loop.hpp). Loop 0 also runs
// the process's own tasks: start-up, the accept loop, signals, the sweep, the queue save, the
// metrics endpoint and the certificate tasks.

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace morvi::net {

class EventLoops {
 public:
  // `count` loops (at least 1), each with every descriptor it will need made at once. Throws
  // std::runtime_error "cannot set up event loop {i} of {count}: {cause}" when one cannot be
  // made (out of descriptors or memory).
  explicit EventLoops(std::size_t count);
  ~EventLoops();
  EventLoops(const EventLoops&) = delete;
  EventLoops& operator=(const EventLoops&) = delete;

  std::size_t size() const { return loops_.size(); }
  boost::asio::io_context& main() { return *loops_.front(); }
  boost::asio::io_context& at(std::size_t i) { return *loops_[i]; }

  // The loop the next accepted connection goes to, in turn.
  boost::asio::io_context& next();

  // Runs loops 1..n-1 on threads of their own and loop 0 on the calling thread, until
  // stop(). Throws what thread creation throws.
  void run();
  // Stops every loop (from any thread); run() then returns once the threads have ended.
  void stop();

 private:
  using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
  std::vector<std::unique_ptr<boost::asio::io_context>> loops_;
  std::vector<WorkGuard> keep_running_;  // loops wait for work instead of returning
  std::vector<std::thread> threads_;
  std::atomic<std::size_t> next_{0};
};

}  // namespace morvi::net
