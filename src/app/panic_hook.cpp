#include "app/panic_hook.hpp"

#include <cstdio>
#include <cstdlib>

#include "base/log.hpp"
#include "base/panic.hpp"

namespace morvi::app {

void log_panic_location(std::string_view location) {
  MORVI_LOG_ERROR(log_target::kServer, "panic at {} (message withheld)", location);
}

std::string panic_location(const std::exception_ptr& caught, SourceLocation catch_site) {
  try {
    if (caught) std::rethrow_exception(caught);
  } catch (const Panic& panic) {
    return panic.location();
  } catch (...) {
  }
  return catch_site.to_string();
}

namespace {

[[noreturn]] void on_terminate() {
  log_panic_location(panic_location(std::current_exception()));
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(kExitFatal);
}

}  // namespace

void install_panic_hook() { std::set_terminate(on_terminate); }

}  // namespace morvi::app
