#pragma once
// Encoder of the Prometheus text exposition format, version 0.0.4.
//
// prometheus-cpp's own serializer writes HELP/TYPE lines for families without series, keeps
// registration order and may print integral values in exponent form, so the relay encodes
// the gathered families itself.

#include <string>
#include <vector>

#include <prometheus/metric_family.h>

namespace morvi::metrics {

// The MIME type the endpoint announces for encode_text_format's output.
inline constexpr const char* kTextFormatContentType = "text/plain; version=0.0.4";

// Writes each family that holds at least one series, in order of name, each with its
// "# HELP" and "# TYPE" lines and one sample line per series, series in order of their label
// values. Only counter and gauge families are written (the relay registers no other kind).
std::string encode_text_format(std::vector<prometheus::MetricFamily> families);

// One sample value as Prometheus parses it: integral values within the 64-bit range as
// plain integers ("0", "1700000000"), other finite values in their shortest round-trip
// form, and "NaN", "+Inf", "-Inf".
std::string format_sample_value(double value);

}  // namespace morvi::metrics
