// The process-wide metrics: registration, record_rejection and the gathered exposition.
#include "metrics/metrics.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "tests/support/exposition_sample.hpp"
#include "tests/support/fresh_process.hpp"

namespace morvi::metrics {
namespace {

using morvi::testing::sample;
using testing_support::exit_with_check;

// The value of one sample line ("name{labels} value") of an exposition, if present.
double rate_limit_hits() { return rate_limit_hits_total().value(); }

// Right after start-up the exposition holds sixteen families, all at 0, and no rejection
// family: it has no series until the first rejection.
TEST(MetricsFreshProcess, StartUpExportsSixteenFamiliesAtZero) {
  // The metrics are process-wide and other tests in the binary change them, so an exact comparison
  // against zeros holds only in a process where nothing has been counted yet. The whole text is
  // compared byte for byte: help wording, type, family order and number format all matter. Adding
  // a family means extending this text, the one in the scenario test and the family counts in the
  // endpoint tests.
  MORVI_EXPECT_IN_FRESH_PROCESS({
    log::CaptureForTest capture;
    init_metrics();
    const std::string expected =
        "# HELP morvi_blind_asks_accepted_total Blinded pairing asks held as pending\n"
        "# TYPE morvi_blind_asks_accepted_total counter\n"
        "morvi_blind_asks_accepted_total 0\n"
        "# HELP morvi_blind_asks_busy_total Blinded pairing asks refused because the token already paired\n"
        "# TYPE morvi_blind_asks_busy_total counter\n"
        "morvi_blind_asks_busy_total 0\n"
        "# HELP morvi_blind_asks_expired_total Blinded pairing asks that expired unmatched\n"
        "# TYPE morvi_blind_asks_expired_total counter\n"
        "morvi_blind_asks_expired_total 0\n"
        "# HELP morvi_blind_asks_matched_total Blinded pairing asks that created a circuit pair\n"
        "# TYPE morvi_blind_asks_matched_total counter\n"
        "morvi_blind_asks_matched_total 0\n"
        "# HELP morvi_blind_asks_refused_unproven_total Blinded pairing asks refused from connections without an accepted publish\n"
        "# TYPE morvi_blind_asks_refused_unproven_total counter\n"
        "morvi_blind_asks_refused_unproven_total 0\n"
        "# HELP morvi_blind_rows_ended_at_publish_total Blinded pairs ended because a member asked again on a new connection\n"
        "# TYPE morvi_blind_rows_ended_at_publish_total counter\n"
        "morvi_blind_rows_ended_at_publish_total 0\n"
        "# HELP morvi_circuits_created_total Total circuits created\n"
        "# TYPE morvi_circuits_created_total counter\n"
        "morvi_circuits_created_total 0\n"
        "# HELP morvi_circuits_total Total active relay circuits\n"
        "# TYPE morvi_circuits_total gauge\n"
        "morvi_circuits_total 0\n"
        "# HELP morvi_connections_closed_total Total connections closed\n"
        "# TYPE morvi_connections_closed_total counter\n"
        "morvi_connections_closed_total 0\n"
        "# HELP morvi_connections_created_total Total connections created\n"
        "# TYPE morvi_connections_created_total counter\n"
        "morvi_connections_created_total 0\n"
        "# HELP morvi_connections_total Total active WebSocket connections\n"
        "# TYPE morvi_connections_total gauge\n"
        "morvi_connections_total 0\n"
        "# HELP morvi_rate_limit_hits_total Total rate limit hits\n"
        "# TYPE morvi_rate_limit_hits_total counter\n"
        "morvi_rate_limit_hits_total 0\n"
        "# HELP morvi_relay_bytes_total Total bytes relayed\n"
        "# TYPE morvi_relay_bytes_total counter\n"
        "morvi_relay_bytes_total 0\n"
        "# HELP morvi_relay_packets_total Total packets relayed\n"
        "# TYPE morvi_relay_packets_total counter\n"
        "morvi_relay_packets_total 0\n"
        "# HELP morvi_salvaged_over_steady_subcap_total Salvaged steady-sized records kept over the steady-size sub-cap\n"
        "# TYPE morvi_salvaged_over_steady_subcap_total counter\n"
        "morvi_salvaged_over_steady_subcap_total 0\n"
        "# HELP morvi_tls_cert_not_after_seconds Expiry (notAfter, Unix seconds) of the TLS certificate being served\n"
        "# TYPE morvi_tls_cert_not_after_seconds gauge\n"
        "morvi_tls_cert_not_after_seconds 0\n";
    const std::string actual = gather_text();
    exit_with_check(actual == expected, "exposition was:\n" + actual);
  });
}

// A small scenario, its exposition written out by hand: rejections (one differing from
// "rate_limit" only in case), connections, a circuit pair, one relayed packet, a
// certificate expiry and a sweep that expired five blinded asks.
TEST(MetricsFreshProcess, ScenarioExposition) {
  // Two connections open and one closes, so the gauge ends at 1 while the created and closed
  // counters read 2 and 1. The circuit gauge goes to 2 but the created-circuits counter stays 0,
  // because the handles are independent and neither one drives the other. Series within the
  // rejection family are ordered by byte value, which puts "Rate_Limit" ahead of
  // "global_outbound". The expiry has to print as plain digits, not in exponent form.
  MORVI_EXPECT_IN_FRESH_PROCESS({
    log::CaptureForTest capture;
    init_metrics();
    record_rejection("rate_limit");
    record_rejection("global_outbound");
    record_rejection("global_outbound");
    record_rejection("Rate_Limit");
    connections_total().inc();
    connections_created_total().inc();
    connections_total().inc();
    connections_created_total().inc();
    connections_total().dec();
    connections_closed_total().inc();
    circuits_total().inc();
    circuits_total().inc();
    relay_packets_total().inc();
    relay_bytes_total().inc(1226);
    tls_cert_not_after_seconds().set(1767225600);
    blind_asks_expired_total().inc(5);
    const std::string expected =
        "# HELP morvi_blind_asks_accepted_total Blinded pairing asks held as pending\n"
        "# TYPE morvi_blind_asks_accepted_total counter\n"
        "morvi_blind_asks_accepted_total 0\n"
        "# HELP morvi_blind_asks_busy_total Blinded pairing asks refused because the token already paired\n"
        "# TYPE morvi_blind_asks_busy_total counter\n"
        "morvi_blind_asks_busy_total 0\n"
        "# HELP morvi_blind_asks_expired_total Blinded pairing asks that expired unmatched\n"
        "# TYPE morvi_blind_asks_expired_total counter\n"
        "morvi_blind_asks_expired_total 5\n"
        "# HELP morvi_blind_asks_matched_total Blinded pairing asks that created a circuit pair\n"
        "# TYPE morvi_blind_asks_matched_total counter\n"
        "morvi_blind_asks_matched_total 0\n"
        "# HELP morvi_blind_asks_refused_unproven_total Blinded pairing asks refused from connections without an accepted publish\n"
        "# TYPE morvi_blind_asks_refused_unproven_total counter\n"
        "morvi_blind_asks_refused_unproven_total 0\n"
        "# HELP morvi_blind_rows_ended_at_publish_total Blinded pairs ended because a member asked again on a new connection\n"
        "# TYPE morvi_blind_rows_ended_at_publish_total counter\n"
        "morvi_blind_rows_ended_at_publish_total 0\n"
        "# HELP morvi_circuits_created_total Total circuits created\n"
        "# TYPE morvi_circuits_created_total counter\n"
        "morvi_circuits_created_total 0\n"
        "# HELP morvi_circuits_total Total active relay circuits\n"
        "# TYPE morvi_circuits_total gauge\n"
        "morvi_circuits_total 2\n"
        "# HELP morvi_connections_closed_total Total connections closed\n"
        "# TYPE morvi_connections_closed_total counter\n"
        "morvi_connections_closed_total 1\n"
        "# HELP morvi_connections_created_total Total connections created\n"
        "# TYPE morvi_connections_created_total counter\n"
        "morvi_connections_created_total 2\n"
        "# HELP morvi_connections_total Total active WebSocket connections\n"
        "# TYPE morvi_connections_total gauge\n"
        "morvi_connections_total 1\n"
        "# HELP morvi_rate_limit_hits_total Total rate limit hits\n"
        "# TYPE morvi_rate_limit_hits_total counter\n"
        "morvi_rate_limit_hits_total 1\n"
        "# HELP morvi_rejections_total Connections refused, throttled or dropped by resource limits\n"
        "# TYPE morvi_rejections_total counter\n"
        "morvi_rejections_total{reason=\"Rate_Limit\"} 1\n"
        "morvi_rejections_total{reason=\"global_outbound\"} 2\n"
        "morvi_rejections_total{reason=\"rate_limit\"} 1\n"
        "# HELP morvi_relay_bytes_total Total bytes relayed\n"
        "# TYPE morvi_relay_bytes_total counter\n"
        "morvi_relay_bytes_total 1226\n"
        "# HELP morvi_relay_packets_total Total packets relayed\n"
        "# TYPE morvi_relay_packets_total counter\n"
        "morvi_relay_packets_total 1\n"
        "# HELP morvi_salvaged_over_steady_subcap_total Salvaged steady-sized records kept over the steady-size sub-cap\n"
        "# TYPE morvi_salvaged_over_steady_subcap_total counter\n"
        "morvi_salvaged_over_steady_subcap_total 0\n"
        "# HELP morvi_tls_cert_not_after_seconds Expiry (notAfter, Unix seconds) of the TLS certificate being served\n"
        "# TYPE morvi_tls_cert_not_after_seconds gauge\n"
        "morvi_tls_cert_not_after_seconds 1767225600\n";
    const std::string actual = gather_text();
    exit_with_check(actual == expected, "exposition was:\n" + actual);
  });
}

// The capture has to exist before the call, or the line would be missed. Other tests in the same
// process call init_metrics too, so this passes in any test order only if the line is logged on
// each call and not just on the first.
TEST(Metrics, InitLogsAtInfo) {
  log::CaptureForTest capture;
  init_metrics();
  EXPECT_TRUE(capture.contains(log::Level::Info, "Metrics initialized"));
}

// A metric updated before init_metrics is registered by that first update and keeps its
// value through a later init_metrics (registration happens once).
TEST(Metrics, HandlesAreRegisteredOnceAndStable) {
  // Taking the address before init_metrics lets the test notice a second registration: a
  // replacement gauge would sit at another address or start again from zero.
  FloatGauge* before = &circuits_total();
  // The gauge is shared with the other tests in the process, so the checks are relative to
  // whatever it holds now.
  const double start = circuits_total().value();
  circuits_total().inc();
  init_metrics();
  EXPECT_EQ(&circuits_total(), before);
  EXPECT_EQ(circuits_total().value(), start + 1);
  // Takes back the increment, leaving the shared gauge as it was found. The EXPECT checks above
  // don't end the test when they fail, so this runs even then.
  circuits_total().dec();
}

TEST(RecordRejection, RateLimitAlsoCountsRateLimitHits) {
  const double hits = rate_limit_hits();
  // The series doesn't exist until the first rejection with this reason, so a missing sample
  // counts as "0". If this test is the first to record it, the step checked below is from 0 to 1.
  const std::string before = sample(gather_text(), "morvi_rejections_total{reason=\"rate_limit\"}").value_or("0");
  record_rejection("rate_limit");
  EXPECT_EQ(rate_limit_hits(), hits + 1);
  // Here a missing sample must not pass as a number: the empty fallback makes std::stoull throw,
  // which fails the test, whereas the rejection just recorded must have produced a series.
  const std::string after = sample(gather_text(), "morvi_rejections_total{reason=\"rate_limit\"}").value_or("");
  EXPECT_EQ(std::stoull(after), std::stoull(before) + 1);
}

// Only the exact ten bytes "rate_limit" move the hits counter.
TEST(RecordRejection, OtherReasonsLeaveRateLimitHitsAlone) {
  const double hits = rate_limit_hits();
  // Each reason probes a different shortcut in the comparison: an unrelated word, a
  // case-insensitive match, a trailing space that might be trimmed, a prefix one byte short, and
  // the empty string.
  for (const char* reason : {"global_outbound", "RATE_LIMIT", "rate_limit ", "rate_limi", ""}) {
    record_rejection(reason);
  }
  EXPECT_EQ(rate_limit_hits(), hits);
  const std::string text = gather_text();
  // The near misses are still counted, each under its own label exactly as passed, including the
  // empty one. Just the presence is checked, since these series keep their counts for the rest of
  // the process.
  EXPECT_TRUE(sample(text, "morvi_rejections_total{reason=\"RATE_LIMIT\"}").has_value());
  EXPECT_TRUE(sample(text, "morvi_rejections_total{reason=\"\"}").has_value());
}

// Many threads counting one reason never seen before end with one series holding every count.
TEST(RecordRejection, ConcurrentFirstUsesCreateOneSeries) {
  // 16 threads of 2000 calls each must add up to 32000.
  constexpr int kThreads = 16;
  constexpr int kPerThread = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([] {
      // The reason is used nowhere else, so the threads race to create its series as well as to
      // increment it. A lost creation would show up as a lower total or as a second line.
      for (int i = 0; i < kPerThread; ++i) record_rejection("concurrency_probe");
    });
  }
  // Joining first makes sure each increment has finished before the text is gathered; destroying a
  // thread that is still joinable would terminate the process.
  for (auto& th : threads) th.join();
  const std::string text = gather_text();
  const std::string series = "morvi_rejections_total{reason=\"concurrency_probe\"}";
  // This compares the absolute total rather than a difference, so it holds once per process: a
  // repeat in the same process would find 64000.
  EXPECT_EQ(sample(text, series), std::to_string(kThreads * kPerThread));
  std::size_t occurrences = 0;
  // A lookup by name yields one value and could hide a duplicate, so the text itself is searched.
  // Moving on by one byte after each hit keeps the loop from finding the same place again, and the
  // closing brace in the search string keeps longer reasons from matching.
  for (std::size_t pos = text.find(series); pos != std::string::npos; pos = text.find(series, pos + 1)) {
    ++occurrences;
  }
  EXPECT_EQ(occurrences, 1u);
}

// Calling inc with a number adds that number and calling it without one adds 1, so the counter
// rises by 5 + 1 = 6. The starting value is read first because earlier tests may have moved it.
TEST(Metrics, IntegerCountersAddCounts) {
  const std::uint64_t start = blind_asks_expired_total().value();
  blind_asks_expired_total().inc(5);
  blind_asks_expired_total().inc();
  EXPECT_EQ(blind_asks_expired_total().value(), start + 6);
}

}  // namespace
}  // namespace morvi::metrics
