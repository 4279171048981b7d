#pragma once
// The log facade: leveled events with a module target ("morvi_server::protocol::unified"),
// filtered by comma-separated directives ("info", "warn,morvi_server::decoy=trace"), written
// as one plain text line each, with ANSI colours unless switched off. spdlog owns the sink.
//
// Use the macros: the message is only formatted when the event passes the filter.
//   MORVI_LOG_DEBUG(log_target::kUnified, "Failed to decode frame: {}", err);

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace morvi::log {

enum class Level : std::uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

std::string_view level_name(Level level);  // "ERROR", "WARN", ...

// One directive: a bare level (target empty) or "module=level".
struct Directive {
  std::string target;
  Level level;
};

struct Filter {
  std::vector<Directive> directives;
  // Directives of the filter text that could not be read, in input order.
  std::vector<std::string> rejected;

  // Comma-separated directives; unreadable ones are skipped and listed in `rejected`. A text
  // without any valid directive switches all output off.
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

// Installs the process-wide subscriber; false if one is already installed. Prints a
// one-line note on standard error for each rejected directive.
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
}  // namespace morvi::log_target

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
