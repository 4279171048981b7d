#include "app/panic_hook.hpp"

#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <typeinfo>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/panic.hpp"

namespace morvi::app {

namespace {

std::string type_name(const std::type_info* type) {
  if (type == nullptr) return "of an unknown type";
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(type->name(), nullptr, nullptr, &status),
                                                   std::free);
  return status == 0 && demangled ? std::string(demangled.get()) : std::string(type->name());
}

}  // namespace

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

std::string uncaught_text(const std::exception_ptr& caught) {
  if (!caught) return "terminate called without an active exception";
  try {
    std::rethrow_exception(caught);
  } catch (const Panic& panic) {
    return fmt::format("panic at {} (message withheld)", panic.location());
  } catch (const std::exception& failure) {
    return fmt::format("uncaught exception {}: {}", type_name(&typeid(failure)), failure.what());
  } catch (...) {
    return fmt::format("uncaught exception {}", type_name(abi::__cxa_current_exception_type()));
  }
}

void log_uncaught(const std::exception_ptr& caught) {
  MORVI_LOG_ERROR(log_target::kServer, "{}", uncaught_text(caught));
}

namespace {

[[noreturn]] void on_terminate() {
  log_uncaught(std::current_exception());
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(kExitFatal);
}

}  // namespace

void install_panic_hook() { std::set_terminate(on_terminate); }

}  // namespace morvi::app
