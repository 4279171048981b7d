/*
 * Turns the command line into a checked Options value, or ends the process with status 2. The loop
 * in parse_options only records what each argument says; the range and combination checks come
 * after it, so options may be given in any order. Values that depend on others, such as the
 * origin, the thread count and the storm's set-up concurrency, are derived last from the final
 * settings.
 */
#include "options.hpp"

#include <sched.h>

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace relay_load {

namespace {

// Callers rely on this not returning: after a refused value the parser goes straight on to use it.
[[noreturn]] void refuse(const std::string& text) {
  std::fprintf(stderr, "relay-load: %s (see the header of bench/tools/relay_load/main.cpp)\n", text.c_str());
  std::exit(2);
}

// The CPUs this process may run on (taskset narrows them), not all CPUs of the machine.
std::size_t usable_cpus() {
  // Falls back to 1 when the affinity cannot be read, so the default thread count is never zero.
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  const int n = CPU_COUNT(&set);
  return n > 0 ? static_cast<std::size_t>(n) : 1;
}

// The range test is negated on purpose: std::stod accepts "nan", and since comparisons with NaN
// are false, only this form refuses it.
double seconds_in(const std::string& name, const std::string& text, double low, double high) {
  const double v = std::stod(text);
  if (!(v >= low && v <= high)) refuse(name + " must be in [" + std::to_string(low) + ", " + std::to_string(high) + "]");
  return v;
}

}  // namespace

Options parse_options(int argc, char** argv) {
  Options o;
  try {
    for (int i = 1; i < argc; ++i) {
      const std::string a = argv[i];
      // Moves i onto the value, so the loop's own ++i then steps past it to the next option.
      auto value = [&]() -> std::string {
        if (i + 1 >= argc) refuse("missing value for " + a);
        return argv[++i];
      };
      if (a == "--host") o.host = value();
      else if (a == "--port") o.port = static_cast<unsigned short>(std::stoul(value()));
      else if (a == "--path") o.path = value();
      else if (a == "--origin") o.origin = value();
      else if (a == "--tls") o.tls = true;
      else if (a == "--ca") o.ca_file = value();
      else if (a == "--groups") o.groups = value();
      else if (a == "--mode") {
        const std::string m = value();
        if (m == "morvi") o.protocol = Protocol::Morvi;
        else if (m == "pair-path") o.protocol = Protocol::PairPath;
        else refuse("--mode is morvi or pair-path");
      } else if (a == "--pair-prefix") o.pair_prefix = value();
      else if (a == "--pairs") o.pairs = std::stoul(value());
      else if (a == "--size") o.size = std::stoul(value());
      else if (a == "--window") o.window = std::stoul(value());
      else if (a == "--rate") o.rate = std::stod(value());
      else if (a == "--one-way") o.one_way = true;
      else if (a == "--duration") o.duration = seconds_in(a, value(), 0.1, 600);
      else if (a == "--warmup") o.warmup = seconds_in(a, value(), 0, 60);
      else if (a == "--grace") o.grace = seconds_in(a, value(), 0, 60);
      else if (a == "--pid") o.pid = std::stoi(value());
      else if (a == "--threads") o.threads = std::stoul(value());
      else if (a == "--setup-concurrency") o.setup_concurrency = std::stoul(value());
      else if (a == "--idle") o.phase = Phase::Idle;
      else if (a == "--hold") o.hold = seconds_in(a, value(), 0, 600);
      else if (a == "--churn") {
        // The phase options write the same field, so the last one on the command line wins.
        o.phase = Phase::Churn;
        o.rounds = std::stoul(value());
      } else if (a == "--settle") o.settle = seconds_in(a, value(), 0, 600);
      else if (a == "--storm") o.phase = Phase::Storm;
      else if (a == "--opening") o.opening = std::stoul(value());
      else refuse("unknown option " + a);
    }
  } catch (const std::logic_error&) {  // std::stoul and friends on a malformed number
    refuse("a numeric option has a malformed value");
  }
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(o.host, ec);
  // make_address parses numeric addresses only, so a name such as localhost sets ec and is refused
  // too.
  if (ec || !address.is_loopback()) refuse("only loopback hosts are allowed");
  // The payload carries a message id and a send time in its first 25 bytes.
  if (o.size < 32 || o.size > (1u << 20)) refuse("--size must be in [32, 1048576]");
  if (o.window == 0 || o.window > 4096) refuse("--window must be in [1, 4096]");
  if (o.pairs == 0 || o.pairs > 50000) refuse("--pairs must be in [1, 50000]");
  if (o.phase == Phase::Churn && (o.rounds == 0 || o.rounds > 1000)) refuse("--churn must be in [1, 1000]");
  if (o.rate < 0) refuse("--rate must not be negative");
  if (!o.ca_file.empty() && !o.tls) refuse("--ca needs --tls");
  if (!o.groups.empty() && !o.tls) refuse("--groups needs --tls");
  if (o.origin.empty()) o.origin = "ws://" + o.host + ":" + std::to_string(o.port);
  // Must come before the storm branch, which divides by the thread count.
  if (o.threads == 0) o.threads = usable_cpus();
  // A storm replaces any --setup-concurrency. With --opening 512 and 4 threads each thread sets up
  // 512 / 2 / 4 = 64 pairs at once; with --opening 2 and 8 threads the division gives 0, which is
  // raised to 1.
  if (o.phase == Phase::Storm) {
    if (o.opening < 2 || o.opening > 100000) refuse("--opening must be in [2, 100000]");
    // Both members of a pair stand open while the pair is set up: opening / 2 pairs at once.
    o.setup_concurrency = std::max<std::size_t>(1, o.opening / 2 / o.threads);
  }
  if (o.setup_concurrency == 0) o.setup_concurrency = 1;
  return o;
}

}  // namespace relay_load
