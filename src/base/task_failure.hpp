// A throw out of a detached task (only a programming error or exhausted memory can cause
// one) ends that task alone; it must not unwind into the runtime's worker thread, nor vanish.
#pragma once

#include <exception>
#include <string_view>

namespace morvi {

// Logs at ERROR that `task` ended on `failure`; nothing when `failure` is empty.
void log_task_failure(std::string_view log_target, std::string_view task, std::exception_ptr failure);

}  // namespace morvi
