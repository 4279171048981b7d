#pragma once
// BLAKE3 from Debian's b3sum tool, an implementation independent of ours, for expected
// values of keyed tags. b3sum reads the 32-byte key on standard input and hashes a file.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/bytes.hpp"

namespace morvi::testing_support {

namespace detail {
inline std::string write_temp(const void* data, std::size_t size) {
  char path[] = "/tmp/morvi-b3-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return {};
  const bool ok = size == 0 || write(fd, data, size) == static_cast<ssize_t>(size);
  close(fd);
  return ok ? std::string(path) : std::string();
}
}  // namespace detail

// 64 lower-case hex digits of BLAKE3 keyed with `key` over `message`; empty if b3sum failed.
inline std::string b3sum_keyed(const ByteArray<32>& key, ByteView message) {
  const std::string key_path = detail::write_temp(key.data(), key.size());
  const std::string msg_path = detail::write_temp(message.data(), message.size());
  std::string out;
  if (!key_path.empty() && !msg_path.empty()) {
    const std::string command = "b3sum --keyed --no-names " + msg_path + " < " + key_path;
    if (FILE* pipe = popen(command.c_str(), "r")) {
      char buffer[128];
      while (fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
      pclose(pipe);
    }
  }
  if (!key_path.empty()) unlink(key_path.c_str());
  if (!msg_path.empty()) unlink(msg_path.c_str());
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out.size() == 64 ? out : std::string();
}

inline Bytes concat_bytes(std::initializer_list<ByteView> parts) {
  Bytes out;
  for (ByteView p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace morvi::testing_support
