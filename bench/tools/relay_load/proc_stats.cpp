/*
 * Reads CPU time and resident memory of a process from /proc, and this process's own CPU time from
 * getrusage. Failed reads come back as empty text, which the parsers turn into "no sample".
 * PeakRssSampler polls the same resident size on its own thread until its destructor stops it.
 */
#include "proc_stats.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace relay_load {

namespace {

// One small file read in a single call: /proc files are generated on read.
std::string read_small_file(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) return {};
  char buffer[4096];
  const std::size_t n = std::fread(buffer, 1, sizeof buffer - 1, f);
  std::fclose(f);
  return std::string(buffer, n);
}

// Returns -1 when there is no VmRSS line. strtol skips the blanks after the label and stops at the
// unit.
long rss_kib(int pid) {
  const std::string status = read_small_file("/proc/" + std::to_string(pid) + "/status");
  const auto at = status.find("VmRSS:");
  if (at == std::string::npos) return -1;
  return std::strtol(status.c_str() + at + 6, nullptr, 10);
}

}  // namespace

std::optional<ProcSample> sample_process(int pid) {
  if (pid <= 0) return std::nullopt;
  const std::string stat = read_small_file("/proc/" + std::to_string(pid) + "/stat");
  // The command name may hold spaces and parentheses: the fields start after the last ')'.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  const char* p = stat.c_str() + close + 1;
  // After ")": state (field 3) ... utime is field 14 and stime field 15.
  unsigned long utime = 0, stime = 0;
  // The command name is field 2, so the first token after it, the state, is counted as 3.
  int field = 2;
  while (*p != '\0' && field < 15) {
    while (*p == ' ') ++p;
    ++field;
    if (field == 14) utime = std::strtoul(p, nullptr, 10);
    if (field == 15) stime = std::strtoul(p, nullptr, 10);
    while (*p != ' ' && *p != '\0') ++p;
  }
  if (field < 15) return std::nullopt;
  const long kib = rss_kib(pid);
  if (kib < 0) return std::nullopt;
  ProcSample s;
  // The kernel counts in clock ticks: 250 ticks at 100 per second are 2.5 s.
  s.cpu_seconds = static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
  s.rss_mib = static_cast<double>(kib) / 1024.0;
  return s;
}

PeakRssSampler::PeakRssSampler(int pid, std::chrono::milliseconds period) : pid_(pid), period_(period) {
  if (pid_ <= 0) return;
  thread_ = std::thread([this] {
    while (!stop_.load()) {
      const long kib = rss_kib(pid_);
      // Only this thread writes the peak, so a separate load and store suffice; a failed read
      // gives -1 and never replaces it.
      if (kib > peak_kib_.load()) peak_kib_.store(kib);
      std::this_thread::sleep_for(period_);
    }
  });
}

// May wait up to one period, until the sampler's sleep ends.
PeakRssSampler::~PeakRssSampler() {
  stop_.store(true);
  if (thread_.joinable()) thread_.join();
}

double own_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

}  // namespace relay_load
