/*
 * Turns a filter text into per-module level directives and writes the log lines they allow to
 * stdout or stderr through spdlog. All state sits in one process-wide subscriber, which stays
 * silent until the first install() fills it in. A caller can ask enabled() whether a message is
 * worth building; emit() checks the filter again for itself, then formats the line and hands it
 * over. While a test capture is alive, every message is also recorded, whatever the filter says
 * and even if nothing is installed.
 */
#include "base/log.hpp"

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>

namespace morvi::log {

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
    case Level::Off: break;
  }
  return "OFF";
}

namespace {

std::string trim(std::string_view text) {
  auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(first, last - first + 1));
}

std::string lower_case(std::string_view text) {
  std::string lower(text);
  // Taken as unsigned char because tolower is undefined for negative values, which a plain char
  // may hold for bytes from 0x80 up.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower;
}

std::optional<Level> parse_level(std::string_view text) {
  const std::string lower = lower_case(text);
  if (lower == "off") return Level::Off;
  if (lower == "error") return Level::Error;
  if (lower == "warn") return Level::Warn;
  if (lower == "info") return Level::Info;
  if (lower == "debug") return Level::Debug;
  if (lower == "trace") return Level::Trace;
  return std::nullopt;
}

bool valid_target(std::string_view target) {
  if (target.empty()) return false;
  return std::all_of(target.begin(), target.end(),
                     [](unsigned char c) { return std::isalnum(c) || c == '_' || c == ':' || c == '-'; });
}

constexpr std::string_view kLevelNames = "off, error, warn, info, debug, trace";

// Matches whole path segments only: `morvi_server` covers itself and `morvi_server::tls`, but not
// `morvi_server2`, where the next two characters are not `::`.
bool covers(std::string_view module, std::string_view target) {
  if (target.size() < module.size() || target.substr(0, module.size()) != module) return false;
  return target.size() == module.size() || target.substr(module.size(), 2) == "::";
}

}  // namespace

// Splits the text at commas and sorts each part into a directive or a rejection with a note, so
// one bad part does not spoil the others. With `warn,morvi_server::tls=debug,x=loud`, the first
// two become directives and the third is rejected for its level. A part that is empty after
// trimming is skipped without a note.
Filter Filter::parse(std::string_view text, std::span<const std::string_view> known_targets) {
  Filter filter;
  // A directive may name a known target or a parent of one, but nothing deeper than the known
  // targets.
  const auto names_a_target = [&](std::string_view module) {
    return std::any_of(known_targets.begin(), known_targets.end(),
                       [&](std::string_view target) { return covers(module, target); });
  };
  const auto reject = [&](std::string part, std::string reason) {
    // The note is formatted first, since the next line moves `part` away.
    filter.notes.push_back(fmt::format("ignoring log filter directive `{}`: {}", part, reason));
    filter.rejected.push_back(std::move(part));
  };
  std::size_t start = 0;
  // `<=` lets an empty text or one ending in a comma make a last pass with an empty part; after
  // any other last part, start is size + 1 and the loop ends.
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    std::string part = trim(text.substr(start, comma - start));
    start = comma + 1;
    if (part.empty()) {
      if (comma == text.size()) break;
      continue;
    }
    auto eq = part.find('=');
    // Always a string of its own, so it can still be quoted in a note after `part` has been moved.
    // Only the first `=` splits: `a=b=c` gives the level `b=c`, which is refused.
    std::string target = eq == std::string::npos ? part : trim(std::string_view(part).substr(0, eq));
    std::optional<Level> level;
    if (eq == std::string::npos) {
      // Level names are tried before module names, and an empty target stands for all modules.
      if (auto bare = parse_level(part)) {
        filter.directives.push_back({"", *bare});
        continue;
      }
      // A bare module name enables everything for that module.
      level = Level::Trace;
    } else {
      level = parse_level(trim(std::string_view(part).substr(eq + 1)));
      if (!level) {
        reject(std::move(part), fmt::format("the level is not one of {}", kLevelNames));
        continue;
      }
    }
    if (!valid_target(target)) {
      reject(std::move(part), eq == std::string::npos
                                  ? fmt::format("it is neither a level ({}) nor a module name", kLevelNames)
                                  : std::string("the module name is not valid"));
      continue;
    }
    if (!names_a_target(target)) {
      reject(std::move(part), eq == std::string::npos
                                  ? fmt::format("it is neither a level ({}) nor a log target of this relay (such "
                                                "as morvi_server or morvi_server::tls)",
                                                kLevelNames)
                                  : fmt::format("`{}` is not a log target of this relay (such as morvi_server or "
                                                "morvi_server::tls)",
                                                target));
      continue;
    }
    filter.directives.push_back({std::move(target), *level});
  }
  // An explicit `off` is a directive, so it is kept and does not fall back to the default. An
  // empty text gets the default level without a note.
  if (filter.directives.empty()) {
    // Silence is never what a mistyped filter meant: errors must still reach the operator.
    filter.directives.push_back({"", kDefaultLevel});
    if (!filter.rejected.empty()) {
      filter.notes.push_back(fmt::format("no usable log filter directive in `{}`; logging at the default level {}",
                                         trim(text), lower_case(level_name(kDefaultLevel))));
    }
  }
  return filter;
}

Filter Filter::parse(std::string_view text) { return parse(text, log_target::kAll); }

// The longest matching directive wins, wherever it stands in the list: with
// `morvi_server=warn,debug`, `morvi_server::tls` gets warn and other targets debug. Because of
// `>=`, the later of two equally long matches wins. With no match the target is off.
Level Filter::max_level_for(std::string_view target) const {
  const Directive* best = nullptr;
  for (const Directive& d : directives) {
    if (!d.target.empty() && !covers(d.target, target)) continue;
    if (best == nullptr || d.target.size() >= best->target.size()) best = &d;
  }
  return best ? best->level : Level::Off;
}

bool colours_from_environment() {
  const char* value = std::getenv("NO_COLOR");
  // Setting NO_COLOR to an empty string counts as not setting it.
  return value == nullptr || value[0] == '\0';
}

namespace {

struct Subscriber {
  // Guards filter, colours, installed and logger: install() writes them under the exclusive lock,
  // enabled() and emit() read them under a shared one.
  std::shared_mutex mutex;
  Filter filter;
  bool colours = false;
  bool installed = false;
  std::shared_ptr<spdlog::logger> logger;
  std::atomic<int> max_level{0};          // the loosest level of any directive
  std::atomic<int> captures{0};           // live CaptureForTest objects
  // Guards `captured` only. It is never held together with `mutex`, so the two cannot deadlock.
  std::mutex capture_mutex;
  std::vector<CaptureForTest::Record> captured;
};

Subscriber& subscriber() {
  static Subscriber* s = new Subscriber();  // never destroyed: threads may log during exit
  return *s;
}

std::string_view colour_of(Level level) {
  switch (level) {
    case Level::Error: return "\x1b[31m";
    case Level::Warn: return "\x1b[33m";
    case Level::Info: return "\x1b[32m";
    case Level::Debug: return "\x1b[34m";
    case Level::Trace: return "\x1b[35m";
    case Level::Off: break;
  }
  return "";
}

// UTC with six digits of microseconds, 27 characters in all. gmtime_r fills a local struct, so
// threads can format times at once.
std::string timestamp() {
  auto now = std::chrono::system_clock::now();
  auto secs = std::chrono::time_point_cast<std::chrono::seconds>(now);
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now - secs).count();
  std::time_t t = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
}

}  // namespace

// Only the first call takes effect; a later one returns false and changes nothing, not even
// printing its notes.
bool install(Options options) {
  Subscriber& s = subscriber();
  std::unique_lock lock(s.mutex);
  if (s.installed) return false;
  // Notes go straight to stderr, whichever sink is chosen, as no logger exists yet.
  for (const std::string& note : options.filter.notes) std::fprintf(stderr, "%s\n", note.c_str());
  int max_level = 0;
  for (const Directive& d : options.filter.directives) max_level = std::max(max_level, static_cast<int>(d.level));
  s.filter = std::move(options.filter);
  s.colours = options.colours;
  if (options.sink == Sink::Stderr) {
    s.logger = std::make_shared<spdlog::logger>("morvi", std::make_shared<spdlog::sinks::stderr_sink_mt>());
  } else {
    s.logger = std::make_shared<spdlog::logger>("morvi", std::make_shared<spdlog::sinks::stdout_sink_mt>());
  }
  // emit() does the filtering and the layout, so spdlog must pass everything through: the bare
  // message as pattern, the loosest level, and a flush after each line.
  s.logger->set_pattern("%v");
  s.logger->set_level(spdlog::level::trace);
  s.logger->flush_on(spdlog::level::trace);
  s.max_level.store(max_level, std::memory_order_relaxed);
  s.installed = true;
  return true;
}

bool enabled(Level level, std::string_view target) {
  Subscriber& s = subscriber();
  // A capture wants every message, so callers must not skip any; emit() still keeps the unwanted
  // ones out of the real output.
  if (s.captures.load(std::memory_order_relaxed) > 0) return true;
  // Cheap refusal without the lock. If the loosest directive is info, a debug message stops here;
  // an info message goes on to the exact check for its target.
  if (static_cast<int>(level) > s.max_level.load(std::memory_order_relaxed)) return false;
  std::shared_lock lock(s.mutex);
  return s.installed && level <= s.filter.max_level_for(target);
}

void emit(Level level, std::string_view target, std::string_view message) {
  Subscriber& s = subscriber();
  // Recorded before the filter is looked at, and the lock is released at the end of this block.
  if (s.captures.load(std::memory_order_relaxed) > 0) {
    std::lock_guard lock(s.capture_mutex);
    s.captured.push_back({level, std::string(target), std::string(message)});
  }
  std::shared_lock lock(s.mutex);
  if (!s.installed || level > s.filter.max_level_for(target)) return;
  std::string line;
  // A plain line adds 36 characters to target and message: 27 of timestamp, 5 of level and 4 of
  // separators.
  line.reserve(message.size() + target.size() + 48);
  line += timestamp();
  line += ' ';
  // Right-aligned to five characters, so ` WARN` and `ERROR` keep the targets in one column.
  std::string padded = fmt::format("{:>5}", level_name(level));
  if (s.colours) {
    line += colour_of(level);
    line += padded;
    line += "\x1b[0m ";
    line += "\x1b[2m";
    line += target;
    line += ":\x1b[0m ";
  } else {
    line += padded;
    line += ' ';
    line += target;
    line += ": ";
  }
  line += message;
  // Logged at one fixed level, since the real one is already in the text. The line is passed as an
  // argument, so braces in a message are not read as format fields.
  s.logger->log(spdlog::level::info, "{}", line);
}

CaptureForTest::CaptureForTest() { subscriber().captures.fetch_add(1); }
CaptureForTest::~CaptureForTest() {
  Subscriber& s = subscriber();
  // fetch_sub returns the count before the decrease, so 1 means the last capture is going. Until
  // then the records stay, as all live captures share one list.
  if (s.captures.fetch_sub(1) == 1) {
    std::lock_guard lock(s.capture_mutex);
    s.captured.clear();
  }
}

// Returns a copy taken under the lock, so the caller can walk it while other threads go on
// logging.
std::vector<CaptureForTest::Record> CaptureForTest::records() const {
  Subscriber& s = subscriber();
  std::lock_guard lock(s.capture_mutex);
  return s.captured;
}

// The message must match in full, not in part; the target is not compared.
bool CaptureForTest::contains(Level level, std::string_view message) const {
  for (const Record& r : records()) {
    if (r.level == level && r.message == message) return true;
  }
  return false;
}

// Empties the shared list, so any other live capture loses its records too.
void CaptureForTest::clear() {
  Subscriber& s = subscriber();
  std::lock_guard lock(s.capture_mutex);
  s.captured.clear();
}

}  // namespace morvi::log
