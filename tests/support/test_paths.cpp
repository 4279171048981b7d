#include "tests/support/test_paths.hpp"

namespace morvi::test {
const char* source_dir() { return MORVI_SOURCE_DIR_VALUE; }
const char* test_data_dir() { return MORVI_SOURCE_DIR_VALUE "/tests/data"; }
const char* python() { return MORVI_PYTHON_VALUE; }
const char* ca_bundle() { return MORVI_CA_BUNDLE_VALUE; }
}  // namespace morvi::test
