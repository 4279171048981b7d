#pragma once
// What /proc says about the server under test: CPU time and resident memory, plus a sampler
// that keeps the highest resident size seen while a run lasts.

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

namespace relay_load {

struct ProcSample {
  double cpu_seconds = 0;  // user + system, all threads
  double rss_mib = 0;
};

// Reads /proc/PID/stat and /proc/PID/status; nothing when pid <= 0 or the process is gone.
std::optional<ProcSample> sample_process(int pid);

// Samples the resident size of `pid` every `period` on a thread of its own until destroyed.
class PeakRssSampler {
 public:
  PeakRssSampler(int pid, std::chrono::milliseconds period);
  ~PeakRssSampler();
  PeakRssSampler(const PeakRssSampler&) = delete;
  PeakRssSampler& operator=(const PeakRssSampler&) = delete;

  double peak_mib() const { return peak_kib_.load() / 1024.0; }

 private:
  int pid_;
  std::chrono::milliseconds period_;
  std::atomic<long> peak_kib_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// CPU seconds this whole process (the load client) has used so far.
double own_cpu_seconds();

}  // namespace relay_load
