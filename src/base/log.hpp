#pragma once
// The log facade: leveled events with a module target ("morvi_server::protocol::unified"),
// filtered by comma-separated directives ("info", "warn,morvi_server::decoy=trace"), written
// as one plain text line each, with ANSI colours unless switched off. spdlog owns the sink.
//
// Use the macros: the message is only formatted when the event passes the filter.
//   MORVI_LOG_DEBUG(log_target::kUnified, "Failed to decode frame: {}", err);

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Module targets of the server's log events.
namespace morvi::log_target {
inline constexpr std::string_view kServer = "morvi_server";
inline constexpr std::string_view kMain = "morvi_server::main";
inline constexpr std::string_view kConfig = "morvi_server::config";
inline constexpr std::string_view kUnified = "morvi_server::protocol::unified";
inline constexpr std::string_view kRelay = "morvi_server::protocol::relay";
inline constexpr std::string_view kProtocol = "morvi_server::protocol";
inline constexpr std::string_view kSignaling = "morvi_server::signaling";
inline constexpr std::string_view kCircuits = "morvi_server::signaling::circuits";
inline constexpr std::string_view kPersist = "morvi_server::signaling::persist";
inline constexpr std::string_view kTls = "morvi_server::tls";
inline constexpr std::string_view kDecoy = "morvi_server::decoy";
inline constexpr std::string_view kMetrics = "morvi_server::metrics";
inline constexpr std::string_view kProxy = "morvi_server::proxy_protocol";

// Every target above. A filter directive must name a module covering one of them, so a new
// target belongs in this list too.
inline constexpr std::array<std::string_view, 13> kAll = {
    kServer, kMain, kConfig, kUnified, kRelay, kProtocol, kSignaling,
    kCircuits, kPersist, kTls, kDecoy, kMetrics, kProxy,
};
}  // namespace morvi::log_target

namespace morvi::log {

enum class Level : std::uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

std::string_view level_name(Level level);  // "ERROR", "WARN", ...

// One directive: a bare level (target empty) or "module=level".
struct Directive {
  std::string target;
  Level level;
};

// The level a filter text without any usable directive falls back to.
inline constexpr Level kDefaultLevel = Level::Info;

struct Filter {
  std::vector<Directive> directives;
  // Directives of the filter text that could not be used, in input order.
  std::vector<std::string> rejected;
  // One line per rejected directive saying why, and one more when the filter fell back to
  // the default level; install() prints them on standard error.
  std::vector<std::string> notes;

  // Comma-separated directives. A directive is used when it is a level, or names a module
  // (bare, or "module=level") that covers at least one of `known_targets`; any other
  // directive is skipped and listed in `rejected` with a note. A bare word that is not a
  // level must name a module: a misspelt level ("warning", "inof") must not silence the log.
  // When no directive is usable (an empty text included), the filter is the default level.
  static Filter parse(std::string_view text, std::span<const std::string_view> known_targets);
  // The same against the targets the relay logs under (log_target::kAll).
  static Filter parse(std::string_view text);
  // The most specific directive whose module covers `target` decides (a directive for
  // "a::b" covers "a::b" and "a::b::c", not "a::bc"); no match means off.
  Level max_level_for(std::string_view target) const;
};

enum class Sink { Stdout, Stderr };

struct Options {
  Filter filter;
  Sink sink = Sink::Stdout;
  bool colours = true;
};

// Reads NO_COLOR: colours are off only when it holds a non-empty value.
bool colours_from_environment();

// Installs the process-wide subscriber; false if one is already installed. Prints the
// filter's notes on standard error, one line each.
bool install(Options options);

bool enabled(Level level, std::string_view target);
void emit(Level level, std::string_view target, std::string_view message);

// Records every event (all levels, all targets) while alive, in addition to the installed
// subscriber. For tests.
class CaptureForTest {
 public:
  struct Record {
    Level level;
    std::string target;
    std::string message;
  };
  CaptureForTest();
  ~CaptureForTest();
  CaptureForTest(const CaptureForTest&) = delete;
  CaptureForTest& operator=(const CaptureForTest&) = delete;

  std::vector<Record> records() const;
  bool contains(Level level, std::string_view message) const;
  void clear();
};

}  // namespace morvi::log


#define MORVI_LOG_AT(level, target, ...)                                   \
  do {                                                                     \
    if (::morvi::log::enabled((level), (target))) {                        \
      ::morvi::log::emit((level), (target), ::fmt::format(__VA_ARGS__));   \
    }                                                                      \
  } while (0)
#define MORVI_LOG_ERROR(target, ...) MORVI_LOG_AT(::morvi::log::Level::Error, target, __VA_ARGS__)
#define MORVI_LOG_WARN(target, ...) MORVI_LOG_AT(::morvi::log::Level::Warn, target, __VA_ARGS__)
#define MORVI_LOG_INFO(target, ...) MORVI_LOG_AT(::morvi::log::Level::Info, target, __VA_ARGS__)
#define MORVI_LOG_DEBUG(target, ...) MORVI_LOG_AT(::morvi::log::Level::Debug, target, __VA_ARGS__)
#define MORVI_LOG_TRACE(target, ...) MORVI_LOG_AT(::morvi::log::Level::Trace, target, __VA_ARGS__)
