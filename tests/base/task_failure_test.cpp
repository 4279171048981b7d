/*
 * Passes an exception_ptr to log_task_failure and inspects the captured log records. The capture
 * is created before the call so that it can receive the record. The three cases are a standard
 * exception, a thrown int and a null pointer.
 */
#include "base/task_failure.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "base/log.hpp"

namespace morvi {
namespace {

using log::CaptureForTest;
using log::Level;

TEST(TaskFailure, AThrowIsLoggedAtErrorUnderTheTasksTarget) {
  CaptureForTest capture;
  log_task_failure(log_target::kTls, "ACME certificate task", std::make_exception_ptr(std::runtime_error("boom")));
  const auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, Level::Error);
  EXPECT_EQ(records[0].target, log_target::kTls);
  EXPECT_EQ(records[0].message, "ACME certificate task panicked: boom");
}

TEST(TaskFailure, ANonStandardThrowIsLoggedWithoutAReason) {
  CaptureForTest capture;
  // An int has no what() to quote, so the expected text ends without a reason.
  log_task_failure(log_target::kMetrics, "Metrics endpoint task", std::make_exception_ptr(42));
  EXPECT_TRUE(capture.contains(Level::Error, "Metrics endpoint task panicked"));
}

TEST(TaskFailure, ATaskThatEndedNormallyLogsNothing) {
  CaptureForTest capture;
  // A null exception_ptr stands for a task that finished without throwing.
  log_task_failure(log_target::kTls, "ACME certificate task", nullptr);
  EXPECT_TRUE(capture.records().empty());
}

}  // namespace
}  // namespace morvi
