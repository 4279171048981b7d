/*
 * Turns gathered metric families into one text page. The encoder filters the families, sorts them
 * by name and their series by labels, then appends header lines and samples to a single string.
 * For each sample one helper picks the number out of the series and another prints it, while label
 * and help text are escaped on the way in. No state is kept between calls.
 */
#include "metrics/text_format.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string_view>
#include <tuple>

namespace morvi::metrics {
namespace {

// HELP text: backslash and line feed are escaped.
void append_help(std::string& out, std::string_view help) {
  // A raw line feed would end the HELP line early, and the rest of the text would be parsed as a
  // line of its own.
  for (char c : help) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
}

// Label value: backslash, double quote and line feed are escaped.
void append_label_value(std::string& out, std::string_view value) {
  for (char c : value) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
}

std::string_view type_name(prometheus::MetricType type) {
  switch (type) {
    case prometheus::MetricType::Counter: return "counter";
    case prometheus::MetricType::Gauge: return "gauge";
    default: return "untyped";
  }
}

// Anything but a counter is read as a gauge, which holds because encode_text_format has already
// dropped the other types.
double sample_of(const prometheus::MetricFamily& family, const prometheus::ClientMetric& metric) {
  return family.type == prometheus::MetricType::Counter ? metric.counter.value : metric.gauge.value;
}

// Compares label pairs in their stored order, name before value. A series whose labels are a
// prefix of another's sorts first, so one without labels leads.
bool label_values_less(const prometheus::ClientMetric& a, const prometheus::ClientMetric& b) {
  return std::lexicographical_compare(
      a.label.begin(), a.label.end(), b.label.begin(), b.label.end(),
      [](const prometheus::ClientMetric::Label& x, const prometheus::ClientMetric::Label& y) {
        return std::tie(x.name, x.value) < std::tie(y.name, y.value);
      });
}

}  // namespace

std::string format_sample_value(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  // 2^63 is exactly representable; every integral double in (-2^63, 2^63) fits an int64.
  constexpr double kInt64Bound = 9223372036854775808.0;
  // The range is checked before the cast, since converting an out-of-range double to int64 is
  // undefined. 1.7e9 prints as "1700000000" and -0.0 as "0", while 2^63 itself falls through to
  // to_chars.
  if (value == std::trunc(value) && value > -kInt64Bound && value < kInt64Bound) {
    return std::to_string(static_cast<std::int64_t>(value));
  }
  char buffer[32];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  // 32 characters hold any shortest double form ("-2.2250738585072014e-308" is 24).
  return std::string(buffer, ec == std::errc() ? end : buffer);
}

std::string encode_text_format(std::vector<prometheus::MetricFamily> families) {
  std::erase_if(families, [](const prometheus::MetricFamily& f) {
    return f.metric.empty() ||
           (f.type != prometheus::MetricType::Counter && f.type != prometheus::MetricType::Gauge);
  });
  std::sort(families.begin(), families.end(),
            [](const auto& a, const auto& b) { return a.name < b.name; });

  std::string out;
  for (auto& family : families) {
    std::sort(family.metric.begin(), family.metric.end(), label_values_less);
    out += "# HELP ";
    out += family.name;
    out += ' ';
    append_help(out, family.help);
    out += "\n# TYPE ";
    out += family.name;
    out += ' ';
    out += type_name(family.type);
    out += '\n';
    for (const auto& metric : family.metric) {
      out += family.name;
      // Labels a=1 and b=2 with value 5 give name{a="1",b="2"} 5; without labels the braces are
      // left out.
      if (!metric.label.empty()) {
        out += '{';
        bool first = true;
        for (const auto& label : metric.label) {
          if (!first) out += ',';
          first = false;
          out += label.name;
          out += "=\"";
          append_label_value(out, label.value);
          out += '"';
        }
        out += '}';
      }
      out += ' ';
      out += format_sample_value(sample_of(family, metric));
      out += '\n';
    }
  }
  return out;
}

}  // namespace morvi::metrics
