#pragma once
// BLAKE3 from Debian's b3sum tool, an implementation independent of ours, for expected
// values of keyed tags. b3sum reads the 32-byte key on standard input and hashes a file.

#include <cstdio>
#include <string>

#include "base/bytes.hpp"
#include "tests/support/temp_dir.hpp"

namespace morvi::testing_support {

// 64 lower-case hex digits of BLAKE3 keyed with `key` over `message`; empty if b3sum failed.
inline std::string b3sum_keyed(const ByteArray<32>& key, ByteView message) {
  const TempDir files("morvi-b3-");
  const std::string key_path = files.write("key", as_text(key)).string();
  const std::string msg_path = files.write("message", as_text(message)).string();
  std::string out;
  const std::string command = "b3sum --keyed --no-names " + msg_path + " < " + key_path;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[128];
    while (fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
    pclose(pipe);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out.size() == 64 ? out : std::string();
}

inline Bytes concat_bytes(std::initializer_list<ByteView> parts) {
  Bytes out;
  for (ByteView p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace morvi::testing_support
