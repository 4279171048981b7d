/*
 * Keeps the process's counters and gauges in one Prometheus registry and renders them as text. An
 * accessor registers its metric on the first call and returns the same handle afterwards;
 * init_metrics calls them all, so unlabelled series show up before anything is counted. Rejections
 * take another path, through a family with one series per reason. Relayed traffic is first tallied
 * per thread and reaches the shared counters in publish_relayed, so gather_text does not see what
 * a thread has yet to publish.
 */
#include "metrics/metrics.hpp"

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/registry.h>

#include <exception>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "base/log.hpp"
#include "base/panic.hpp"
#include "metrics/text_format.hpp"

namespace morvi::metrics {

void FloatCounter::inc(double amount) { counter_->Increment(amount); }
double FloatCounter::value() const { return counter_->Value(); }

void IntCounter::inc(std::uint64_t amount) { counter_->Increment(static_cast<double>(amount)); }
// The cast back loses no fraction as long as the cell is fed through inc, which adds whole
// amounts.
std::uint64_t IntCounter::value() const { return static_cast<std::uint64_t>(counter_->Value()); }

void FloatGauge::inc(double amount) { gauge_->Increment(amount); }
void FloatGauge::dec(double amount) { gauge_->Decrement(amount); }
void FloatGauge::set(double value) { gauge_->Set(value); }
double FloatGauge::value() const { return gauge_->Value(); }

// The registry and the rejection family are deliberately never destroyed: detached tasks
// may still count while the process exits, and a destroyed cell would be a use after free.
prometheus::Registry& metrics_registry() {
  // With Throw, a second family of the same name raises an exception instead of being merged, and
  // the registering code turns that into a panic. The function-local static makes the registry
  // exist before its first use, whichever caller comes first.
  static auto* registry = new prometheus::Registry(prometheus::Registry::InsertBehavior::Throw);
  return *registry;
}

namespace {

constexpr std::string_view kRejectionsName = "morvi_rejections_total";
constexpr std::string_view kRejectionsHelp = "Connections refused, throttled or dropped by resource limits";
constexpr std::string_view kReasonLabel = "reason";
constexpr std::string_view kRateLimitReason = "rate_limit";

// A failure here is a programming error (a name registered twice, an invalid name).
[[noreturn]] void registration_failed(std::string_view name, const std::exception& e) {
  panic(fmt::format("failed to register metric {}: {}", name, e.what()));
}

// One unlabelled series of a new family; `builder` is prometheus::BuildCounter() or BuildGauge().
template <class Builder>
auto& register_unlabelled(Builder builder, std::string_view name, std::string_view help) {
  try {
    // Add with no labels creates the series at once with value 0. The registry owns the family and
    // the family owns the series, so the returned reference outlives the builder.
    return builder.Name(std::string(name)).Help(std::string(help)).Register(metrics_registry()).Add({});
  } catch (const std::exception& e) {
    // No return is needed after this call, because registration_failed does not come back.
    registration_failed(name, e);
  }
}

prometheus::Counter& register_counter(std::string_view name, std::string_view help) {
  return register_unlabelled(prometheus::BuildCounter(), name, help);
}

prometheus::Gauge& register_gauge(std::string_view name, std::string_view help) {
  return register_unlabelled(prometheus::BuildGauge(), name, help);
}

// The reason-labelled family. Series are looked up under a shared lock, so counting a known
// reason neither allocates nor excludes other counters; only a reason's first use takes the
// exclusive lock (and looks again under it, so racing first uses create one series).
class RejectionFamily {
 public:
  RejectionFamily() {
    try {
      // Registers the family without a series; series() adds those one reason at a time.
      family_ = &prometheus::BuildCounter()
                     .Name(std::string(kRejectionsName))
                     .Help(std::string(kRejectionsHelp))
                     .Register(metrics_registry());
    } catch (const std::exception& e) {
      registration_failed(kRejectionsName, e);
    }
  }

  // The returned reference stays usable after the lock is released, since entries are never
  // removed. Each distinct reason therefore keeps a series for the rest of the process.
  prometheus::Counter& series(std::string_view reason) {
    {
      // The inner block ends the shared lock before the exclusive one is taken: a shared_mutex
      // cannot be upgraded, and a thread waiting for exclusive access while holding its own shared
      // lock would block forever.
      std::shared_lock lock(mutex_);
      if (auto it = series_.find(reason); it != series_.end()) return *it->second;
    }
    std::unique_lock lock(mutex_);
    if (auto it = series_.find(reason); it != series_.end()) return *it->second;
    std::string key(reason);
    prometheus::Counter* counter = nullptr;
    try {
      // The key is copied into the label here and moved into the map only afterwards, so this
      // order matters.
      counter = &family_->Add({{std::string(kReasonLabel), key}});
    } catch (const std::exception& e) {
      registration_failed(kRejectionsName, e);
    }
    series_.emplace(std::move(key), counter);
    return *counter;
  }

 private:
  prometheus::Family<prometheus::Counter>* family_ = nullptr;
  // Guards series_; the increments themselves happen outside it.
  std::shared_mutex mutex_;
  // The transparent comparator lets find take a string_view without building a string. The
  // counters belong to the family.
  std::map<std::string, prometheus::Counter*, std::less<>> series_;
};

RejectionFamily& rejections() {
  static auto* family = new RejectionFamily();
  return *family;
}

template <class Handle, class Metric>
Handle& make_handle(Metric& metric) {
  // Handles point into the never-destroyed registry; leaking them keeps the same guarantee.
  return *new Handle(metric);
}

}  // namespace

// The static handle makes the registrar run once per accessor, even when several threads make the
// first call together. Each name may appear in one accessor only, as a second registration would
// panic. The registrar must fit the handle: FloatGauge needs register_gauge, both counter types
// need register_counter, and a mismatch does not compile.
#define MORVI_METRIC(Type, accessor, registrar, name, help)                  \
  Type& accessor() {                                                         \
    static Type& handle = make_handle<Type>(registrar(name, help));          \
    return handle;                                                           \
  }

MORVI_METRIC(FloatGauge, connections_total, register_gauge, "morvi_connections_total",
             "Total active WebSocket connections")
MORVI_METRIC(FloatCounter, connections_created_total, register_counter,
             "morvi_connections_created_total", "Total connections created")
MORVI_METRIC(FloatCounter, connections_closed_total, register_counter,
             "morvi_connections_closed_total", "Total connections closed")
MORVI_METRIC(FloatGauge, circuits_total, register_gauge, "morvi_circuits_total",
             "Total active relay circuits")
MORVI_METRIC(FloatCounter, circuits_created_total, register_counter, "morvi_circuits_created_total",
             "Total circuits created")
MORVI_METRIC(FloatCounter, relay_bytes_total, register_counter, "morvi_relay_bytes_total",
             "Total bytes relayed")
MORVI_METRIC(FloatCounter, relay_packets_total, register_counter, "morvi_relay_packets_total",
             "Total packets relayed")
MORVI_METRIC(FloatCounter, rate_limit_hits_total, register_counter, "morvi_rate_limit_hits_total",
             "Total rate limit hits")
MORVI_METRIC(FloatGauge, tls_cert_not_after_seconds, register_gauge,
             "morvi_tls_cert_not_after_seconds",
             "Expiry (notAfter, Unix seconds) of the TLS certificate being served")
MORVI_METRIC(IntCounter, blind_asks_accepted_total, register_counter,
             "morvi_blind_asks_accepted_total", "Blinded pairing asks held as pending")
MORVI_METRIC(IntCounter, blind_asks_matched_total, register_counter,
             "morvi_blind_asks_matched_total", "Blinded pairing asks that created a circuit pair")
MORVI_METRIC(IntCounter, blind_asks_busy_total, register_counter, "morvi_blind_asks_busy_total",
             "Blinded pairing asks refused because the token already paired")
MORVI_METRIC(IntCounter, blind_asks_expired_total, register_counter,
             "morvi_blind_asks_expired_total", "Blinded pairing asks that expired unmatched")
MORVI_METRIC(IntCounter, blind_rows_ended_at_publish_total, register_counter,
             "morvi_blind_rows_ended_at_publish_total",
             "Blinded pairs ended because a member asked again on a new connection")
MORVI_METRIC(IntCounter, salvaged_over_steady_subcap_total, register_counter,
             "morvi_salvaged_over_steady_subcap_total",
             "Salvaged steady-sized records kept over the steady-size sub-cap")
MORVI_METRIC(IntCounter, blind_asks_refused_unproven_total, register_counter,
             "morvi_blind_asks_refused_unproven_total",
             "Blinded pairing asks refused from connections without an accepted publish")

#undef MORVI_METRIC

void init_metrics() {
  // The returned handles are ignored; the calls matter for the registration they trigger.
  connections_total();
  connections_created_total();
  connections_closed_total();
  circuits_total();
  circuits_created_total();
  relay_bytes_total();
  relay_packets_total();
  rate_limit_hits_total();
  tls_cert_not_after_seconds();
  rejections();
  blind_asks_accepted_total();
  blind_asks_matched_total();
  blind_asks_busy_total();
  blind_asks_expired_total();
  blind_rows_ended_at_publish_total();
  salvaged_over_steady_subcap_total();
  blind_asks_refused_unproven_total();
  MORVI_LOG_INFO(log_target::kMetrics, "Metrics initialized");
}

void record_rejection(std::string_view reason) {
  rejections().series(reason).Increment();
  // The match is exact. Two "rate_limit" calls and one with another reason leave those series at 2
  // and 1, and the hit counter at 2.
  if (reason == kRateLimitReason) rate_limit_hits_total().inc();
}

// Other threads may keep counting during the collection, so values of different metrics need not
// belong to the same instant.
std::string gather_text() { return encode_text_format(metrics_registry().Collect()); }

namespace {

struct RelayedCounts {
  std::uint64_t packets = 0;
  std::uint64_t bytes = 0;
};
// Each thread has its own zero-initialised tally, so counting needs no lock or atomic. A thread
// must publish before it ends, or its remaining counts are lost.
thread_local RelayedCounts relayed;

}  // namespace

void count_relayed(std::size_t payload_bytes) {
  relayed.packets += 1;
  relayed.bytes += payload_bytes;
}

void publish_relayed() {
  // Tests packets rather than bytes, because a packet with an empty payload still counts. Payloads
  // of 100, 0 and 1200 bytes publish 3 packets and 1300 bytes.
  if (relayed.packets == 0) return;
  relay_packets_total().inc(static_cast<double>(relayed.packets));
  relay_bytes_total().inc(static_cast<double>(relayed.bytes));
  // Without this reset the next publish would add the same counts again.
  relayed = RelayedCounts{};
}

}  // namespace morvi::metrics
