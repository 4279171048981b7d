#pragma once
// The relay's seventeen process-wide metrics and the rejection counter.
//
// Each accessor returns the metric's handle, registering the metric in the process-wide
// registry on first use (so an update before `init_metrics` still lands in the registry).
// Updates are single atomic operations: callers never hold a lock for them, from any thread.
// Registration cannot fail for these fixed names; if it ever did, that first use panics.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace prometheus {
class Counter;
class Gauge;
class Registry;
}  // namespace prometheus

namespace morvi::metrics {

// A 64-bit float that only grows.
class FloatCounter {
 public:
  explicit FloatCounter(prometheus::Counter& counter) : counter_(&counter) {}
  void inc(double amount = 1.0);
  double value() const;

 private:
  prometheus::Counter* counter_;
};

// An unsigned count that only grows. Stored in the registry's double cell, which is exact
// for every count below 2^53 (far beyond what one process reaches).
class IntCounter {
 public:
  explicit IntCounter(prometheus::Counter& counter) : counter_(&counter) {}
  void inc(std::uint64_t amount = 1);
  std::uint64_t value() const;

 private:
  prometheus::Counter* counter_;
};

// A 64-bit float that goes up and down or is set.
class FloatGauge {
 public:
  explicit FloatGauge(prometheus::Gauge& gauge) : gauge_(&gauge) {}
  void inc(double amount = 1.0);
  void dec(double amount = 1.0);
  void set(double value);
  double value() const;

 private:
  prometheus::Gauge* gauge_;
};

// The one registry every metric lives in; the metrics endpoint reads it through gather_text.
prometheus::Registry& metrics_registry();

// The seventeen metrics, in registration order.
FloatGauge& connections_total();                   // morvi_connections_total
FloatCounter& connections_created_total();         // morvi_connections_created_total
FloatCounter& connections_closed_total();          // morvi_connections_closed_total
FloatGauge& circuits_total();                      // morvi_circuits_total (one per live leg)
FloatCounter& circuits_created_total();            // morvi_circuits_created_total (never counted)
FloatCounter& relay_bytes_total();                 // morvi_relay_bytes_total
FloatCounter& relay_packets_total();               // morvi_relay_packets_total
FloatCounter& rate_limit_hits_total();             // morvi_rate_limit_hits_total
FloatGauge& tls_cert_not_after_seconds();          // morvi_tls_cert_not_after_seconds
// morvi_rejections_total is reached only through record_rejection.
IntCounter& blind_asks_accepted_total();           // morvi_blind_asks_accepted_total
IntCounter& blind_asks_matched_total();            // morvi_blind_asks_matched_total
IntCounter& blind_asks_busy_total();               // morvi_blind_asks_busy_total
IntCounter& blind_asks_expired_total();            // morvi_blind_asks_expired_total
IntCounter& blind_rows_ended_at_publish_total();   // morvi_blind_rows_ended_at_publish_total
IntCounter& salvaged_over_steady_subcap_total();   // morvi_salvaged_over_steady_subcap_total
IntCounter& blind_asks_refused_unproven_total();   // morvi_blind_asks_refused_unproven_total

// One relayed packet of `payload_bytes`, counted in morvi_relay_packets_total and
// morvi_relay_bytes_total. The counts gather per thread and reach the two counters at the
// thread's next publish_relayed (an event loop calls it after each batch of reads), so a
// loop forwarding many packets touches the shared counters once per batch, not per packet.
void count_relayed(std::size_t payload_bytes);
void publish_relayed();

// Registers every metric in the order above, then logs INFO "Metrics initialized".
// Called once at start-up, whether or not the endpoint is enabled.
void init_metrics();

// Adds 1 to the `reason` series of morvi_rejections_total (creating it at 0 on first use)
// and, for exactly "rate_limit", 1 to morvi_rate_limit_hits_total. Any text is accepted;
// callers pass one of the fixed reason labels.
void record_rejection(std::string_view reason);

// The registry's current values in the Prometheus text format 0.0.4: families in order of
// name, series in order of label value, families without series left out.
std::string gather_text();

}  // namespace morvi::metrics
