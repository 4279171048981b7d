/*
 * Returns string literals fixed at compile time; MORVI_SOURCE_DIR_VALUE must itself be a literal,
 * since "/tests/data" joins it by adjacency.
 */
#include "tests/support/test_paths.hpp"

namespace morvi::test {
const char* source_dir() { return MORVI_SOURCE_DIR_VALUE; }
const char* test_data_dir() { return MORVI_SOURCE_DIR_VALUE "/tests/data"; }
const char* python() { return MORVI_PYTHON_VALUE; }
const char* public_roots_source() { return MORVI_PUBLIC_ROOTS_VALUE; }
}  // namespace morvi::test
