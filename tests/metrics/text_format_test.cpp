// The text encoder over hand-built families: what the Prometheus 0.0.4 format demands of
// order, omission, escaping and number spelling.
#include "metrics/text_format.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace morvi::metrics {
namespace {

prometheus::ClientMetric counter_sample(double value, std::vector<prometheus::ClientMetric::Label> labels = {}) {
  prometheus::ClientMetric m;
  m.counter.value = value;
  m.label = std::move(labels);
  return m;
}

prometheus::ClientMetric gauge_sample(double value) {
  prometheus::ClientMetric m;
  m.gauge.value = value;
  return m;
}

prometheus::MetricFamily family(std::string name, std::string help, prometheus::MetricType type,
                                std::vector<prometheus::ClientMetric> samples) {
  prometheus::MetricFamily f;
  f.name = std::move(name);
  f.help = std::move(help);
  f.type = type;
  f.metric = std::move(samples);
  return f;
}

// Families come out sorted by name whatever the registration order, a family without
// series is left out entirely, and series are sorted by label value.
TEST(TextFormat, SortsFamiliesAndSeriesAndOmitsEmptyFamilies) {
  std::vector<prometheus::MetricFamily> families;
  families.push_back(family("zeta_total", "Last", prometheus::MetricType::Counter, {counter_sample(3)}));
  families.push_back(family("empty_total", "No series", prometheus::MetricType::Counter, {}));
  families.push_back(family("alpha_total", "First", prometheus::MetricType::Gauge, {gauge_sample(-2)}));
  families.push_back(family("mid_total", "Labelled", prometheus::MetricType::Counter,
                            {counter_sample(1, {{"reason", "z"}}), counter_sample(2, {{"reason", "B"}}),
                             counter_sample(4, {{"reason", "a"}})}));

  EXPECT_EQ(encode_text_format(families),
            "# HELP alpha_total First\n"
            "# TYPE alpha_total gauge\n"
            "alpha_total -2\n"
            "# HELP mid_total Labelled\n"
            "# TYPE mid_total counter\n"
            "mid_total{reason=\"B\"} 2\n"
            "mid_total{reason=\"a\"} 4\n"
            "mid_total{reason=\"z\"} 1\n"
            "# HELP zeta_total Last\n"
            "# TYPE zeta_total counter\n"
            "zeta_total 3\n");
}

TEST(TextFormat, EscapesHelpAndLabelValues) {
  std::vector<prometheus::MetricFamily> families;
  families.push_back(family("x_total", "back\\slash \"quoted\"\nnext", prometheus::MetricType::Counter,
                            {counter_sample(1, {{"reason", "a\\b\"c\nd"}})}));
  // HELP escapes only backslash and line feed; label values also the double quote.
  EXPECT_EQ(encode_text_format(families),
            "# HELP x_total back\\\\slash \"quoted\"\\nnext\n"
            "# TYPE x_total counter\n"
            "x_total{reason=\"a\\\\b\\\"c\\nd\"} 1\n");
}

TEST(TextFormat, NothingToWriteGivesEmptyText) {
  EXPECT_EQ(encode_text_format({}), "");
  std::vector<prometheus::MetricFamily> families;
  families.push_back(family("empty_total", "No series", prometheus::MetricType::Counter, {}));
  EXPECT_EQ(encode_text_format(families), "");
}

// Expected spellings are those Prometheus's own parser reads back to the same double.
TEST(TextFormat, SampleValuesAreWrittenAsPrometheusParsesThem) {
  struct Case {
    double value;
    const char* text;
  };
  const Case cases[] = {
      {0.0, "0"},
      {-0.0, "0"},
      {1.0, "1"},
      {1226.0, "1226"},
      {1700000000.0, "1700000000"},  // a certificate expiry, not "1.7e+09"
      {9007199254740992.0, "9007199254740992"},  // 2^53
      {-5.0, "-5"},
      {0.5, "0.5"},
      {0.1, "0.1"},
      {1.25e-7, "1.25e-07"},
      {1e20, "1e+20"},  // integral but beyond 64 bits
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_sample_value(c.value), c.text) << "value " << c.value;
  }
}

}  // namespace
}  // namespace morvi::metrics
