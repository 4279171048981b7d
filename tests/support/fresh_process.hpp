#pragma once
// Runs a check in a freshly started copy of the test binary, for behaviour that depends on
// process-wide state being new (set-once keys, metrics before their first use). The child
// exits 0 when the check holds; otherwise its stderr explains the mismatch. The child's own
// temporary directories (its fixture's, made again in the child) go with it.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/support/temp_dir.hpp"

namespace morvi::testing_support {

[[noreturn]] inline void exit_with_check(bool ok, const std::string& detail) {
  if (!ok) std::fprintf(stderr, "%s\n", detail.c_str());
  std::fflush(stderr);
  remove_temp_dirs_of_this_process();
  std::_Exit(ok ? 0 : 1);
}

}  // namespace morvi::testing_support

// The "threadsafe" style re-executes the binary for this one test, so the child does not
// inherit keys or metrics the parent process already fixed.
#define MORVI_EXPECT_IN_FRESH_PROCESS(statement)                              \
  do {                                                                        \
    GTEST_FLAG_SET(death_test_style, "threadsafe");                           \
    EXPECT_EXIT(statement, ::testing::ExitedWithCode(0), "");                 \
  } while (0)
