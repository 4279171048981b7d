// BLAKE3 through our wrapper, checked against Debian's independent b3sum tool and the
// official test vector of the empty input.
#include "base/blake3_hash.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include <unistd.h>

#include "base/hex.hpp"

namespace morvi {
namespace {

std::string run_b3sum(const std::string& args, const std::string& stdin_path) {
  std::string command = "b3sum " + args + " --no-names < " + stdin_path;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return {};
  char buffer[256] = {};
  std::string out;
  while (fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
  pclose(pipe);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// The published BLAKE3 hash of the empty input.
TEST(Blake3, EmptyInputMatchesPublishedVector) {
  EXPECT_EQ(to_hex(blake3({})), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
}

// Our keyed hash equals b3sum --keyed over the same key and message (b3sum reads the key on
// standard input and hashes the named file).
TEST(Blake3, KeyedHashMatchesB3sum) {
  Blake3Key key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 1);
  std::string message = "morvi/id/v1";
  message.push_back('\0');
  message += std::string(32, '\x42');

  char key_path[] = "/tmp/morvi-b3key-XXXXXX";
  char msg_path[] = "/tmp/morvi-b3msg-XXXXXX";
  int kfd = mkstemp(key_path);
  int mfd = mkstemp(msg_path);
  ASSERT_GE(kfd, 0);
  ASSERT_GE(mfd, 0);
  ASSERT_EQ(write(kfd, key.data(), key.size()), 32);
  ASSERT_EQ(write(mfd, message.data(), message.size()), static_cast<ssize_t>(message.size()));
  close(kfd);
  close(mfd);

  std::string expected = run_b3sum(std::string("--keyed ") + msg_path, key_path);
  std::string plain_expected = run_b3sum("", msg_path);
  unlink(key_path);
  unlink(msg_path);
  ASSERT_EQ(expected.size(), 64u) << "b3sum not available";

  EXPECT_EQ(to_hex(blake3_keyed(key, as_bytes(message))), expected);
  // Parts written one after another hash like the concatenation.
  std::string nul(1, '\0');
  EXPECT_EQ(to_hex(blake3_keyed(key, {as_bytes("morvi/id/v1"), as_bytes(nul), as_bytes(std::string(32, '\x42'))})),
            expected);
  EXPECT_EQ(to_hex(blake3(as_bytes(message))), plain_expected);
}

}  // namespace
}  // namespace morvi
