/*
 * Turns small numbers into instants, ids, keys and asks, so a test can name a value by one integer
 * and get the same value again. The ask builder uses the client and identity builders with one
 * shared number. The metric readers parse the gathered metrics text, which lets a test compare a
 * counter before and after a step.
 */
#pragma once
// Small builders shared by the circuit tests.

#include <chrono>
#include <cstdint>

#include "circuits/circuit_model.hpp"

namespace morvi::circuits::test {

inline Instant t0() { return Instant{} + std::chrono::hours(1000); }
inline Instant at(double seconds) {
  return t0() + std::chrono::duration_cast<Instant::duration>(std::chrono::duration<double>(seconds));
}

inline SourceKey keyed_source(std::uint8_t n) {
  SourceKey s;
  s.tag = SourceKey::kKeyed;
  s.digest.fill(0);
  s.digest[0] = n;
  return s;
}
inline SourceKey unkeyed_source() { return SourceKey{}; }

inline IdentityTag identity(std::uint8_t n) {
  IdentityTag t;
  t.bytes.fill(0);
  t.bytes[31] = n;
  t.bytes[0] = 0xA0;
  return t;
}

inline ClientId client(std::uint8_t n) {
  ClientId c{};
  c[0] = 0xC0;
  c[15] = n;
  return c;
}

inline CircuitId circuit(std::uint16_t n) {
  CircuitId c{};
  c[0] = 0xCC;
  // The number is split high byte first: 0x0102 gives 1 here and 2 in the last byte, so numbers
  // above 255 stay distinct.
  c[14] = static_cast<std::uint8_t>(n >> 8);
  c[15] = static_cast<std::uint8_t>(n);
  return c;
}

inline AskKey ask_key(std::uint8_t kind, std::uint16_t n) {
  AskKey k;
  k.kind = kind;
  k.tag.fill(0);
  k.tag[30] = static_cast<std::uint8_t>(n >> 8);
  k.tag[31] = static_cast<std::uint8_t>(n);
  return k;
}

inline PendingAsk pending(Instant asked_at, const SourceKey& source, std::uint8_t client_n = 1) {
  PendingAsk a;
  a.asked_at = asked_at;
  a.source = source;
  a.client_id = client(client_n);
  a.asker = identity(client_n);
  return a;
}

inline PairMember member(const SourceKey& s, std::uint8_t id) { return PairMember{s, identity(id)}; }

}  // namespace morvi::circuits::test

#include <string>
#include <string_view>

#include "metrics/metrics.hpp"

namespace morvi::circuits::test {

// The current value of one series in the metrics text, 0 when the series is absent.
inline double metric_value(std::string_view series) {
  const std::string text = metrics::gather_text();
  // The trailing space ends the series name, so a longer name that starts the same does not match.
  const std::string needle = std::string(series) + " ";
  std::size_t pos = 0;
  while ((pos = text.find(needle, pos)) != std::string::npos) {
    // A match in mid-line is the tail of another name and is skipped.
    if (pos == 0 || text[pos - 1] == '\n') {
      return std::stod(text.substr(pos + needle.size()));
    }
    pos += needle.size();
  }
  return 0;
}

inline double rejections(std::string_view reason) {
  return metric_value("morvi_rejections_total{reason=\"" + std::string(reason) + "\"}");
}

}  // namespace morvi::circuits::test
