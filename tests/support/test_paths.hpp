#pragma once
// Where the tests find the source tree and their data files. The paths are compiled into
// one small file only, so the other test files compile to the same objects in any checkout
// (the compiler cache can share them between clones).

namespace morvi::test {
const char* source_dir();
const char* test_data_dir();
// The Python interpreter that has the oracles' packages.
const char* python();
// What the ACME client's built-in roots were generated from: a directory of *.crt files or
// one PEM bundle.
const char* public_roots_source();
}  // namespace morvi::test

#define MORVI_SOURCE_DIR (::morvi::test::source_dir())
#define MORVI_TEST_DATA (::morvi::test::test_data_dir())
