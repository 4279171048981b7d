/*
 * Rethrows the stored exception inside a local try block to reach its text; one not derived from
 * std::exception is logged without any.
 */
#include "base/task_failure.hpp"

#include "base/log.hpp"

namespace morvi {

void log_task_failure(std::string_view log_target, std::string_view task, std::exception_ptr failure) {
  if (!failure) return;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    MORVI_LOG_ERROR(log_target, "{} panicked: {}", task, e.what());
  } catch (...) {
    MORVI_LOG_ERROR(log_target, "{} panicked", task);
  }
}

}  // namespace morvi
