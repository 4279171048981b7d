// relay_load: drives pairs of WebSocket clients against a relay on loopback and reports
// throughput, delivery latency, lost packets and the server's CPU time and memory.
//
//   relay_load --tls --port 8443 --path /ws --pairs 100 --duration 10 --pid 1234
//   relay_load --tls --mode pair-path --port 9441 --pairs 100 --pid 1234
//   relay_load --tls --port 8443 --path /ws --pairs 1000 --idle --pid 1234
//   relay_load --tls --port 8443 --path /ws --pairs 500 --churn 5 --duration 2 --pid 1234
//
// Modes (--mode):
//   morvi      (default) the relay's own protocol: each client says hello, publishes a fresh
//              identity's key bundle signed over the connection binding (with --tls the TLS
//              exporter, else the value derived from --origin), the two members ask for each
//              other, and relay packets carry tags under each member's leg key. The relay
//              acknowledges every relayed packet with a MessageAck, which is counted.
//   pair-path  a minimal relay of another stack: each client opens <pair-prefix><key>, waits
//              for the binary message "paired", and the relay forwards binary messages.
//
// Traffic (default): both members send (--one-way: only the first) 1 KiB payloads (--size),
// keeping at most --window packets (32) in flight per direction (sent, not yet delivered), or at
// most --rate packets per second per direction. After --warmup seconds (1) the run is measured
// for --duration seconds (10); then sending stops and packets still undelivered after --grace
// seconds (2) are reported as lost. Latency is the time from the send time in the payload to its
// arrival, over every packet delivered inside the measured window (exact ranks, 0.1 % buckets).
//
// --idle: the pairs stand (published and paired, in morvi mode) and send nothing; after --hold
// seconds (3) the server's resident memory per connection above its size before connecting.
// --churn N: N rounds of --pairs pairs that connect, relay for --duration seconds and leave;
// the server's resident memory --settle seconds (5) after the last round against before the first.
//
// With --pid the server's CPU time and resident memory are read from /proc (peak: sampled every
// 50 ms). --threads (default: the CPUs this process may use) client threads, each with its own
// io_context; --setup-concurrency (16) pairs are set up at once per thread. TLS 1.3 with --tls,
// offering --groups (default X25519MLKEM768:X25519:P-256); --ca to verify the certificate.
//
// --storm: a reconnect storm. --pairs pairs connect at once, at most --opening connections (512)
// being set up at any time (a pair's two members are open together while it is set up), each
// doing the whole set-up of its mode; the server's CPU time while they connect, per connection
// set up. The pairs then leave.
//
// The last line of the output is machine-readable: "relay-load-result" and key=value fields.
// The exit status is 1 when a pair could not be set up or a packet was lost. Loopback only.

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>

#include "load_driver.hpp"
#include "options.hpp"
#include "proc_stats.hpp"
#include "tls_client_context.hpp"

namespace {

using namespace relay_load;
using Clock = std::chrono::steady_clock;

constexpr double kSetupLimitSeconds = 300;
constexpr std::chrono::milliseconds kRssPeriod{50};

class ResultLine {
 public:
  void add(const std::string& key, const std::string& value) { text_ += " " + key + "=" + value; }
  void add(const std::string& key, double value, int decimals) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
    add(key, std::string(buffer));
  }
  void add(const std::string& key, std::uint64_t value) { add(key, std::to_string(value)); }
  void print() const { std::printf("relay-load-result%s\n", text_.c_str()); }

 private:
  std::string text_;
};

std::string no_spaces(std::string s) {
  for (char& c : s) {
    if (c == ' ') c = '_';
  }
  return s.empty() ? "-" : s;
}

ResultLine common_fields(const Options& o, const LoadDriver& driver, const SetupOutcome& setup, const char* phase) {
  ResultLine r;
  r.add("phase", phase);
  r.add("mode", o.protocol == Protocol::Morvi ? "morvi" : "pair-path");
  r.add("transport", o.tls ? "tls" : "plain");
  r.add("group", no_spaces(driver.tls_group()));
  r.add("cipher", no_spaces(driver.tls_cipher()));
  r.add("pairs", std::uint64_t{o.pairs});
  r.add("paired", std::uint64_t{setup.paired});
  r.add("failed", std::uint64_t{setup.failed});
  r.add("setup_s", setup.seconds, 2);
  r.add("threads", std::uint64_t{o.threads});
  return r;
}

void sleep_until_ns(std::uint64_t at_ns) {
  const std::uint64_t now = now_ns();
  if (at_ns > now) std::this_thread::sleep_for(std::chrono::nanoseconds(at_ns - now));
}

int run_traffic(const Options& o, ssl_ctx_st* tls) {
  PeakRssSampler peak(o.pid, kRssPeriod);
  const auto before = sample_process(o.pid);
  LoadDriver driver(o, tls);
  const SetupOutcome setup = driver.connect_pairs(o.pairs, kSetupLimitSeconds);
  std::printf("%zu of %zu pairs standing after %.2f s\n", setup.paired, o.pairs, setup.seconds);

  RunControl& control = driver.control();
  const std::uint64_t start = now_ns();
  const std::uint64_t window_start = start + static_cast<std::uint64_t>(o.warmup * 1e9);
  const std::uint64_t window_end = window_start + static_cast<std::uint64_t>(o.duration * 1e9);
  control.window_start_ns.store(window_start);
  control.window_end_ns.store(window_end);
  driver.start_sending();
  sleep_until_ns(window_start);
  const auto server_start = sample_process(o.pid);
  const double client_start = own_cpu_seconds();
  const std::vector<double> threads_start = driver.thread_cpu_seconds();
  sleep_until_ns(window_end);
  const auto server_end = sample_process(o.pid);
  const double client_end = own_cpu_seconds();
  const std::vector<double> threads_end = driver.thread_cpu_seconds();
  driver.stop_sending();
  const double seconds = o.duration;

  const bool acks = o.protocol == Protocol::Morvi;
  driver.wait_until_settled(o.grace, acks);
  const Totals totals = driver.totals();  // before leaving: leaving ends every connection
  const WindowFigures figures = driver.window_figures();
  const double peak_mib = peak.peak_mib();
  driver.leave_all();

  double busiest = 0;
  for (std::size_t t = 0; t < threads_end.size(); ++t) busiest = std::max(busiest, threads_end[t] - threads_start[t]);
  const double pps = static_cast<double>(figures.delivered) / seconds;
  const double ms = 1e-6;
  const std::uint64_t lost = totals.sent - std::min(totals.sent, totals.delivered);
  const LatencyHistogram& lat = figures.latency;

  ResultLine r = common_fields(o, driver, setup, "traffic");
  r.add("size", std::uint64_t{o.size});
  r.add("window", std::uint64_t{o.window});
  r.add("directions", std::uint64_t{o.one_way ? 1u : 2u});
  r.add("duration_s", seconds, 2);
  r.add("warmup_s", o.warmup, 2);
  r.add("delivered", figures.delivered);
  r.add("pps", pps, 0);
  r.add("mibps", static_cast<double>(figures.payload_bytes) / seconds / (1024.0 * 1024.0), 2);
  r.add("p50_ms", static_cast<double>(lat.percentile(0.50)) * ms, 3);
  r.add("p99_ms", static_cast<double>(lat.percentile(0.99)) * ms, 3);
  r.add("p999_ms", static_cast<double>(lat.percentile(0.999)) * ms, 3);
  r.add("max_ms", static_cast<double>(lat.max()) * ms, 3);
  r.add("sent", totals.sent);
  r.add("lost", lost);
  if (acks) {
    r.add("acked", totals.acked);
    r.add("unacked", totals.sent - std::min(totals.sent, totals.acked));
  }
  r.add("errors", totals.errors);
  r.add("dropped_conns", totals.dropped);
  r.add("out_of_order", totals.out_of_order);
  if (server_start && server_end && before) {
    const double cpu = server_end->cpu_seconds - server_start->cpu_seconds;
    r.add("server_cpu_s", cpu, 2);
    r.add("server_cpu_pct", 100.0 * cpu / seconds, 0);
    r.add("server_us_per_pkt", figures.delivered > 0 ? cpu * 1e6 / static_cast<double>(figures.delivered) : 0.0, 2);
    r.add("server_rss_before_mib", before->rss_mib, 1);
    r.add("server_rss_end_mib", server_end->rss_mib, 1);
    r.add("server_rss_peak_mib", peak_mib, 1);
  }
  r.add("client_cpu_pct", 100.0 * (client_end - client_start) / seconds, 0);
  r.add("client_us_per_pkt",
        figures.delivered > 0 ? (client_end - client_start) * 1e6 / static_cast<double>(figures.delivered) : 0.0, 2);
  r.add("client_busiest_thread_pct", 100.0 * busiest / seconds, 0);

  std::printf("delivered %llu packets in %.1f s: %.0f packets/s; latency p50 %.3f ms, p99 %.3f ms; %llu lost\n",
              static_cast<unsigned long long>(figures.delivered), seconds, pps,
              static_cast<double>(lat.percentile(0.5)) * ms, static_cast<double>(lat.percentile(0.99)) * ms,
              static_cast<unsigned long long>(lost));
  r.print();
  return setup.failed > 0 || lost > 0 ? 1 : 0;
}

int run_idle(const Options& o, ssl_ctx_st* tls) {
  PeakRssSampler peak(o.pid, kRssPeriod);
  const auto before = sample_process(o.pid);
  LoadDriver driver(o, tls);
  const SetupOutcome setup = driver.connect_pairs(o.pairs, kSetupLimitSeconds);
  std::printf("%zu of %zu pairs standing after %.2f s; holding them %.1f s\n", setup.paired, o.pairs, setup.seconds,
              o.hold);
  std::this_thread::sleep_for(std::chrono::duration<double>(o.hold));
  const auto held = sample_process(o.pid);
  const double peak_mib = peak.peak_mib();
  const Totals totals = driver.totals();
  driver.leave_all();

  ResultLine r = common_fields(o, driver, setup, "idle");
  r.add("hold_s", o.hold, 1);
  r.add("dropped_conns", totals.dropped);
  if (before && held && setup.paired > 0) {
    const double per_connection_kib =
        (held->rss_mib - before->rss_mib) * 1024.0 / (2.0 * static_cast<double>(setup.paired));
    r.add("server_rss_before_mib", before->rss_mib, 1);
    r.add("server_rss_idle_mib", held->rss_mib, 1);
    r.add("server_rss_peak_mib", peak_mib, 1);
    r.add("idle_kib_per_conn", per_connection_kib, 1);
    std::printf("server RSS %.1f MiB before, %.1f MiB with %zu pairs: %.1f KiB per connection\n", before->rss_mib,
                held->rss_mib, setup.paired, per_connection_kib);
  }
  r.print();
  return setup.failed > 0 ? 1 : 0;
}

int run_churn(const Options& o, ssl_ctx_st* tls) {
  PeakRssSampler peak(o.pid, kRssPeriod);
  const auto before = sample_process(o.pid);
  LoadDriver driver(o, tls);
  SetupOutcome all;
  Totals sum;
  const bool acks = o.protocol == Protocol::Morvi;
  for (std::size_t round = 0; round < o.rounds; ++round) {
    const SetupOutcome setup = driver.connect_pairs(o.pairs, kSetupLimitSeconds);
    all.paired += setup.paired;
    all.failed += setup.failed;
    all.seconds += setup.seconds;
    driver.start_sending();
    std::this_thread::sleep_for(std::chrono::duration<double>(o.duration));
    driver.stop_sending();
    driver.wait_until_settled(o.grace, acks);
    const Totals t = driver.totals();
    sum.sent += t.sent;
    sum.delivered += t.delivered;
    sum.acked += t.acked;
    sum.errors += t.errors;
    sum.dropped += t.dropped;
    driver.leave_all();
    const auto now = sample_process(o.pid);
    std::printf("round %zu: %zu pairs, %llu packets delivered, server RSS %.1f MiB\n", round + 1, setup.paired,
                static_cast<unsigned long long>(t.delivered), now ? now->rss_mib : 0.0);
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(o.settle));
  const auto after = sample_process(o.pid);

  ResultLine r = common_fields(o, driver, all, "churn");
  r.add("rounds", std::uint64_t{o.rounds});
  r.add("round_s", o.duration, 1);
  r.add("settle_s", o.settle, 1);
  r.add("sent", sum.sent);
  r.add("delivered", sum.delivered);
  r.add("lost", sum.sent - std::min(sum.sent, sum.delivered));
  r.add("errors", sum.errors);
  r.add("dropped_conns", sum.dropped);
  if (before && after) {
    r.add("server_rss_before_mib", before->rss_mib, 1);
    r.add("server_rss_after_mib", after->rss_mib, 1);
    r.add("server_rss_peak_mib", peak.peak_mib(), 1);
    r.add("server_rss_growth_mib", after->rss_mib - before->rss_mib, 1);
  }
  r.print();
  return all.failed > 0 ? 1 : 0;
}

int run_storm(const Options& o, ssl_ctx_st* tls) {
  PeakRssSampler peak(o.pid, kRssPeriod);
  LoadDriver driver(o, tls);
  const auto before = sample_process(o.pid);
  const double client_before = own_cpu_seconds();
  const SetupOutcome setup = driver.connect_pairs(o.pairs, kSetupLimitSeconds);
  const auto after = sample_process(o.pid);
  const double client_after = own_cpu_seconds();
  const double peak_mib = peak.peak_mib();
  const Totals totals = driver.totals();
  driver.leave_all();

  const double connections = 2.0 * static_cast<double>(setup.paired);
  ResultLine r = common_fields(o, driver, setup, "storm");
  r.add("opening", std::uint64_t{o.opening});
  r.add("dropped_conns", totals.dropped);
  r.add("conns_per_s", setup.seconds > 0 ? connections / setup.seconds : 0.0, 0);
  if (connections > 0) {
    r.add("client_ms_per_conn", (client_after - client_before) * 1e3 / connections, 3);
  }
  if (before && after && connections > 0) {
    const double cpu = after->cpu_seconds - before->cpu_seconds;
    r.add("server_cpu_s", cpu, 2);
    r.add("server_setup_ms_per_conn", cpu * 1e3 / connections, 3);
    r.add("server_rss_before_mib", before->rss_mib, 1);
    r.add("server_rss_end_mib", after->rss_mib, 1);
    r.add("server_rss_peak_mib", peak_mib, 1);
    std::printf("%zu pairs set up in %.2f s: server CPU %.2f s, %.3f ms per connection\n", setup.paired,
                setup.seconds, cpu, cpu * 1e3 / connections);
  }
  r.print();
  return setup.failed > 0 ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  // OpenSSL writes to the sockets itself: a peer that went away must fail the write, not kill us.
  std::signal(SIGPIPE, SIG_IGN);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const Options o = parse_options(argc, argv);
  ssl_ctx_st* tls = o.tls ? make_tls_client_context(o.groups, o.ca_file) : nullptr;
  switch (o.phase) {
    case Phase::Idle: return run_idle(o, tls);
    case Phase::Churn: return run_churn(o, tls);
    case Phase::Storm: return run_storm(o, tls);
    case Phase::Traffic: break;
  }
  return run_traffic(o, tls);
}
