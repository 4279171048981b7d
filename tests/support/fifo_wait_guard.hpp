#pragma once
// Keeps a test that opens a FIFO from hanging, and tells whether the open waited. A reader
// that opens a FIFO without O_NONBLOCK waits until a writer comes; after a grace period the
// guard plays that writer (it opens the FIFO for writing and closes it again), so the reader
// goes on with an empty stream and the test ends, and the guard remembers it had to.

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <utility>

namespace morvi::testing_support {

class FifoWaitGuard {
 public:
  // Far longer than an open that does not wait can take, even on a loaded machine.
  static constexpr std::chrono::seconds kGrace{5};

  explicit FifoWaitGuard(std::filesystem::path fifo)
      : fifo_(std::move(fifo)), thread_([this] { run(); }) {}
  ~FifoWaitGuard() { finish(); }
  FifoWaitGuard(const FifoWaitGuard&) = delete;
  FifoWaitGuard& operator=(const FifoWaitGuard&) = delete;

  // Stops the guard; true when some reader had waited on the FIFO past the grace period.
  bool finish() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return released_;
  }

 private:
  void run() {
    const auto start = std::chrono::steady_clock::now();
    while (!stop_) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (std::chrono::steady_clock::now() - start < kGrace) continue;
      // Succeeds only while a reader has the FIFO open, that is while one waits in open.
      const int fd = ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) {
        released_ = true;
        ::close(fd);
      }
    }
  }

  std::filesystem::path fifo_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> released_{false};
  std::thread thread_;
};

}  // namespace morvi::testing_support
