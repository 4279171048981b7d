#pragma once
// Reads tests/data/core/signed_key_vectors.txt ("name value..." per line), the expected
// values that make_signed_key_vectors.py computed with hashlib, `cryptography` and RFC 8032
// arithmetic of its own.

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/hex.hpp"
#include "tests/support/test_paths.hpp"

namespace morvi::core::testing {

class Vectors {
 public:
  static const Vectors& get() {
    static const Vectors vectors(std::string(MORVI_TEST_DATA) + "/core/signed_key_vectors.txt");
    return vectors;
  }

  // The whole value of a line.
  const std::string& text(const std::string& name) const {
    auto it = values_.find(name);
    if (it == values_.end()) throw std::runtime_error("no vector named " + name);
    return it->second;
  }
  Bytes bytes(const std::string& name) const { return *from_hex(text(name)); }
  template <std::size_t N>
  ByteArray<N> array(const std::string& name) const {
    auto value = from_hex_fixed<N>(text(name));
    if (!value) throw std::runtime_error("vector " + name + " is not " + std::to_string(N) + " bytes");
    return *value;
  }
  // Names starting with `prefix`, in file order.
  std::vector<std::string> names_with_prefix(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& name : order_) {
      if (name.starts_with(prefix)) out.push_back(name);
    }
    return out;
  }

 private:
  explicit Vectors(const std::string& path) {
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot open " + path);
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') continue;
      const auto space = line.find(' ');
      const std::string name = line.substr(0, space);
      values_[name] = line.substr(space + 1);
      order_.push_back(name);
    }
  }
  std::map<std::string, std::string> values_;
  std::vector<std::string> order_;
};

}  // namespace morvi::core::testing
