/*
 * Joins separately quoted words into one shell command, reads the child's output to its end, and
 * reports a nonzero exit as a test failure besides returning nothing.
 */
#pragma once
// Test helper: runs tests/acme/oracles/acme_oracle.py (Python `cryptography`) and returns
// its standard output, or nothing when it failed.

#include <array>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>
#include "tests/support/test_paths.hpp"

namespace morvi::acme::testing {

inline std::string shell_quote(const std::string& s) {
  std::string out = "'";
  // A single quote cannot be escaped inside single quotes, so each one closes the string, adds an
  // escaped quote and reopens it: a'b becomes 'a'\''b'.
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

inline std::optional<std::string> run_acme_oracle(const std::vector<std::string>& args) {
  std::string command = shell_quote(::morvi::test::python()) + " " + shell_quote(std::string(MORVI_SOURCE_DIR) + "/tests/acme/oracles/acme_oracle.py");
  for (const auto& a : args) command += " " + shell_quote(a);
  // Error output joins the captured text, so a Python traceback reaches the failure message below.
  command += " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string out;
  std::array<char, 4096> buffer{};
  while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe)) out.append(buffer.data(), n);
  // Waits for the script to exit, hence only after the pipe is drained.
  if (::pclose(pipe) != 0) {
    ADD_FAILURE() << "oracle failed: " << out;
    return std::nullopt;
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace morvi::acme::testing
